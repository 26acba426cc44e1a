#pragma once
// Browses for one DNS-SD service type by multicast DNS (`discover`): rounds
// of 60 s, each a fresh browse whose queries back off from 1 s, hands every
// service entry that became complete or changed to a callback; a round
// reports each instance again, so sightings stay fresh.
//
// Runs on its own thread from Start to Stop; the callback runs on it. The
// socket is made by Start on the calling thread (and so in the caller's
// network namespace); when it cannot be made the browser logs "mDNS
// resolver" and tries again every 30 s.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/mdns_service.h"

namespace tandemly {

class MdnsBrowser {
 public:
  using EntryFn = std::function<void(const MdnsServiceEntry&)>;
  struct Options {
    std::string service = "_tandemly._tcp";
    std::string domain = "local.";
    std::chrono::milliseconds round{60000};
    std::chrono::milliseconds resolverRetry{30000};
    uint16_t mdnsPort = 5353;  // tests only
  };

  static std::unique_ptr<MdnsBrowser> Start(Options opts, std::shared_ptr<Logger> log, EntryFn onEntry);
  ~MdnsBrowser();  // Stop()
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;

  // Ends the browse and waits for the thread; no callback runs after it.
  void Stop();

  struct Impl;

 private:
  explicit MdnsBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemly
