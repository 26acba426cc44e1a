/*
 * Turns mDNS browse results into sightings and sorts every sighting by group. A same-group device
 * is removed from the foreign map and handed to the dial callback. An other-group device is
 * recorded with a time from the injected clock. Foreign prunes stale entries and returns a
 * name-sorted copy. The map is touched only under mu_, and the dial and peersChanged callbacks run
 * after that lock is released.
 */
#include "core/discovery.h"

#include <algorithm>

#include "core/net_interfaces.h"

namespace tandemly {

Json foreignDeviceJson(const ForeignDevice& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["addr"] = d.Addr;
  return j;
}

std::optional<Sighting> sightingFromEntry(const MdnsServiceEntry& e) {
  // Without an IPv4 address there is nothing to dial, so the entry is dropped even if it lists
  // other addresses.
  if (e.ipv4.empty()) return std::nullopt;
  Sighting s;
  s.addr = ipv4Text(e.ipv4.front()) + ":" + std::to_string(e.port);
  s.id = e.instance;
  s.source = "mdns";
  for (const auto& t : e.txt) {
    auto eq = t.find('=');
    // A TXT string with no '=' carries no key and is skipped; a repeated key keeps the later
    // value.
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(t).substr(0, eq);
    std::string value = t.substr(eq + 1);
    if (key == "id") s.id = std::move(value);
    else if (key == "name") s.name = std::move(value);
    else if (key == "group") s.group = std::move(value);
  }
  return s;
}

Discovery::Discovery(std::string ownID, std::string groupID, std::shared_ptr<Logger> log, DialFn dial,
                     std::function<void()> peersChanged, Clock clock)
    : ownID_(std::move(ownID)),
      groupID_(std::move(groupID)),
      log_(std::move(log)),
      dial_(std::move(dial)),
      peersChanged_(std::move(peersChanged)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void Discovery::onFound(const Sighting& s) {
  if (s.id == ownID_) return;
  if (s.group == groupID_) {
    bool wasForeign;
    {
      std::lock_guard lock(mu_);
      // The peersChanged callback fires only when this device had been listed as foreign and has
      // now been removed.
      wasForeign = foreign_.erase(s.id) > 0;
    }
    if (wasForeign && peersChanged_) peersChanged_();
    if (dial_) dial_(s.addr, s.id);
    return;
  }
  bool known;
  {
    std::lock_guard lock(mu_);
    known = foreign_.count(s.id) > 0;
    // Every sighting refreshes the entry's time, but only a first sighting of the ID logs and
    // notifies below.
    foreign_[s.id] = ForeignDevice{s.id, s.name, s.addr, clock_()};
  }
  if (known) return;
  if (log_) log_->info("found device with a different secret", {{"name", s.name}, {"addr", s.addr}, {"via", s.source}});
  if (peersChanged_) peersChanged_();
}

std::vector<ForeignDevice> Discovery::Foreign() {
  std::vector<ForeignDevice> out;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    // Example: seen at t=0 and queried at t=121 s, 121 s > 120 s so the entry goes; at exactly 120
    // s it stays.
    std::erase_if(foreign_, [&](const auto& kv) { return now - kv.second.seen > kForeignLifetime; });
    for (const auto& [id, d] : foreign_) out.push_back(d);
  }
  std::sort(out.begin(), out.end(), [](const ForeignDevice& a, const ForeignDevice& b) {
    // Byte order: compare as unsigned bytes, whatever char's signedness.
    return std::lexicographical_compare(a.Name.begin(), a.Name.end(), b.Name.begin(), b.Name.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  return out;
}

}  // namespace tandemly
