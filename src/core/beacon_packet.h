#pragma once
// The UDP beacon's payload and the plain rules around it: decoding with
// validation, the one-reply-per-10-s limit, and where the beacon is sent.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/net_interfaces.h"

namespace tandemly {

inline constexpr int kDefaultBeaconPort = 47824;
inline constexpr size_t kBeaconBufferSize = 2048;
inline constexpr std::string_view kBeaconApp = "tandemly";

struct BeaconPacket {
  std::string App{kBeaconApp};
  std::string ID;
  std::string Name;
  std::string Group;
  int64_t Port = 0;
  bool operator==(const BeaconPacket&) const = default;
};

// Compact JSON, members in the order app, id, name, group, port.
std::string encodeBeacon(const BeaconPacket& p);
// Accepts only a JSON object that fits the reader's buffer, whose "app" is
// "tandemly", whose "id" is not empty and whose "port" is a TCP port
// (1 to 65535). Missing "name" and "group" read as empty.
Result<BeaconPacket> decodeBeacon(std::string_view datagram);

// At most one direct reply per device ID per interval. Owned by the one
// beacon reader; not thread-safe.
class ReplyLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit ReplyLimiter(std::chrono::steady_clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}
  // True (and notes now) when no reply went to id within the interval.
  bool allow(const std::string& id, TimePoint now);

 private:
  std::chrono::steady_clock::duration interval_;
  std::map<std::string, TimePoint> last_;
};

struct UdpTarget {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  std::string text() const;  // "a.b.c.d:port"
  bool operator==(const UdpTarget&) const = default;
};

// "host:port" resolved to one IPv4 UDP address, or nothing.
using ResolveUdp4 = std::function<std::optional<UdpTarget>(const std::string&)>;

// Where to send the beacon: the configured targets when there are any
// (unresolvable ones skipped); else 127.0.0.1 when loopback only; else the
// limited broadcast, then the directed broadcast of every IPv4 address of
// every up, broadcast-capable, non-loopback interface, in the system's order.
std::vector<UdpTarget> beaconTargets(const Config& snapshot, uint16_t port, const std::vector<NetInterface>& ifs,
                                     const ResolveUdp4& resolve);

// "a.b.c.d:port" without any lookup; the resolver for literal addresses.
std::optional<UdpTarget> parseUdp4Literal(const std::string& hostPort);

}  // namespace tandemly
