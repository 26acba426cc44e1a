#pragma once
// Advertises one DNS-SD service by multicast DNS on every multicast-capable
// IPv4 interface: announces it at start (twice, a second apart, RFC 6762
// section 8.3), answers queries for it, and withdraws it with goodbye
// records at Shutdown. Shares UDP port 5353 with the system's responder.
//
// Runs on its own thread from Start to Shutdown. Its socket is made by
// Start on the calling thread (and so in the caller's network namespace).
// The instance name is taken as unique (a device ID), so it is not probed.
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace tandemly {

struct MdnsAdvertisement {
  std::string instance;                  // the device ID
  std::string service = "_tandemly._tcp";
  std::string domain = "local.";
  uint16_t port = 0;
  std::vector<std::string> txt;          // in order
  std::string hostLabel;                 // empty: this computer's host name
  uint16_t mdnsPort = 5353;              // tests only
};

class MdnsResponder {
 public:
  static Result<std::unique_ptr<MdnsResponder>> Start(const MdnsAdvertisement& ad, std::shared_ptr<Logger> log);
  ~MdnsResponder();  // Shutdown()
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Sends the goodbye records, closes the socket and waits for the thread.
  void Shutdown();

  struct Impl;

 private:
  explicit MdnsResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemly
