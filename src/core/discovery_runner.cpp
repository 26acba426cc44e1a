/*
 * Builds this device's TXT strings and starts the discovery tasks that the configuration and
 * options allow. Every sighting is wired into the shared Discovery sink: mDNS results pass through
 * sightingFromEntry first, and beacon sightings go straight to onFound. Stop ends the beacon,
 * responder and browser, and the destructor runs it too.
 */
#include "core/discovery_runner.h"

namespace tandemly {

namespace {
// A TXT string holds at most 255 bytes; a longer name is cut at a
// character boundary rather than losing the whole advertisement.
std::string txtString(std::string s) {
  if (s.size() <= 255) return s;
  // Steps back from byte 255 over UTF-8 continuation bytes (10xxxxxx) so the cut lands before a
  // lead byte; if the character at 254 continues into 255, the string is cut to 254 bytes.
  size_t n = 255;
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}
}  // namespace

std::vector<std::string> discoveryTxt(const Config& snapshot, const std::string& groupID) {
  return {txtString("id=" + snapshot.DeviceID), txtString("name=" + snapshot.DeviceName),
          txtString("group=" + groupID)};
}

std::unique_ptr<DiscoveryRunner> DiscoveryRunner::Start(const Config& snapshot, const std::string& groupID,
                                                        std::shared_ptr<Logger> log, Discovery& sink,
                                                        DiscoveryOptions opts) {
  std::unique_ptr<DiscoveryRunner> r(new DiscoveryRunner());
  // A loopback-only configuration neither advertises nor browses over mDNS; the beacon below is
  // started regardless.
  if (!snapshot.LoopbackOnly && opts.mdns) {
    MdnsAdvertisement ad;
    ad.instance = snapshot.DeviceID;
    ad.port = uint16_t(snapshot.Port);
    ad.txt = discoveryTxt(snapshot, groupID);
    ad.hostLabel = opts.hostLabel;
    ad.mdnsPort = opts.browse.mdnsPort;
    if (auto resp = MdnsResponder::Start(ad, log)) r->responder_ = std::move(*resp);
    else log->warn("mDNS advertise failed, relying on UDP beacon", {{"err", resp.error()}});
    r->browser_ = MdnsBrowser::Start(opts.browse, log, [&sink](const MdnsServiceEntry& e) {
      if (auto s = sightingFromEntry(e)) sink.onFound(*s);
    });
  }
  if (opts.beacon)
    r->beacon_ = Beacon::Start(snapshot, groupID, log, [&sink](const Sighting& s) { sink.onFound(s); }, opts.clock);
  return r;
}

DiscoveryRunner::~DiscoveryRunner() { Stop(); }

void DiscoveryRunner::Stop() {
  if (beacon_) beacon_->Stop();
  if (responder_) responder_->Shutdown();
  if (browser_) browser_->Stop();
}

}  // namespace tandemly
