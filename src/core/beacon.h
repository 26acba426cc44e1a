#pragma once
// The UDP beacon (`runBeacon` and `readBeacons`): every 5 s this computer's
// packet goes to the beacon targets, and packets heard on the beacon port
// become sightings, each device answered directly at most once per 10 s.
//
// The beacon runs on its own thread from Start until Stop. Its socket is
// made by Start, on the calling thread: a caller that entered a network
// namespace gets a beacon in that namespace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/beacon_packet.h"
#include "core/config.h"
#include "core/discovery.h"
#include "core/log.h"

namespace tandemly {

class Beacon {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using FoundFn = std::function<void(const Sighting&)>;

  // Never fails: when the beacon port is taken it only announces ("beacon
  // port busy, announcing only"); without any socket it logs "beacon
  // disabled" and does nothing. onFound runs on the beacon's thread.
  static std::unique_ptr<Beacon> Start(const Config& snapshot, std::string groupID, std::shared_ptr<Logger> log,
                                       FoundFn onFound, Clock clock = {});
  ~Beacon();  // Stop()
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;

  // Closes the socket and waits for the beacon's thread. Idempotent.
  void Stop();

  bool receiving() const;   // bound to the beacon port, so reading
  bool sending() const;     // has a socket at all
  uint16_t localPort() const;

  struct Impl;

 private:
  explicit Beacon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The targets of this round: beaconTargets over the interfaces listed now,
// configured targets resolved by the system's resolver.
std::vector<UdpTarget> beaconTargets(const Config& snapshot, uint16_t port);

}  // namespace tandemly
