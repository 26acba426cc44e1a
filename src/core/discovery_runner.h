#pragma once
// The discovery tasks of one engine, started from its configuration
// snapshot: the mDNS advertisement, the mDNS browse loop and the UDP beacon,
// every sighting going to one Discovery. The engine starts it after its
// listener (StartEngine) and stops it first thing in Stop.
#include <memory>
#include <string>

#include "core/beacon.h"
#include "core/config.h"
#include "core/discovery.h"
#include "core/log.h"
#include "core/mdns_browser.h"
#include "core/mdns_responder.h"

namespace tandemly {

struct DiscoveryOptions {
  bool mdns = true;    // tests switch one way off to prove the other
  bool beacon = true;
  std::string hostLabel;  // empty: this computer's host name
  MdnsBrowser::Options browse;
  Beacon::Clock clock;    // for the beacon's reply limit
};

// The TXT strings of this device: "id=", "name=", "group=", in that order.
std::vector<std::string> discoveryTxt(const Config& snapshot, const std::string& groupID);

class DiscoveryRunner {
 public:
  // Never fails; what cannot start is logged: Warn "mDNS advertise failed,
  // relying on UDP beacon", "mDNS resolver", "beacon port busy, announcing
  // only", "beacon disabled". With LoopbackOnly there is no mDNS at all.
  // sink must outlive the runner.
  static std::unique_ptr<DiscoveryRunner> Start(const Config& snapshot, const std::string& groupID,
                                                std::shared_ptr<Logger> log, Discovery& sink,
                                                DiscoveryOptions opts = {});
  ~DiscoveryRunner();  // Stop()

  // Closes the beacon, withdraws the advertisement, ends the browse; returns
  // when no callback into sink can run any more. Idempotent.
  void Stop();

  bool advertising() const { return responder_ != nullptr; }
  const Beacon* beacon() const { return beacon_.get(); }

 private:
  DiscoveryRunner() = default;
  std::unique_ptr<MdnsResponder> responder_;
  std::unique_ptr<MdnsBrowser> browser_;
  std::unique_ptr<Beacon> beacon_;
};

}  // namespace tandemly
