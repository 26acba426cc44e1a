/*
 * Encodes and decodes beacon packets as compact JSON, limits direct replies per device, parses
 * literal IPv4 targets and chooses where each beacon round is sent. decodeBeacon reads every field
 * before it validates any. ReplyLimiter keeps the last reply time for each device ID.
 * beaconTargets takes the interface list and the resolver as parameters, so the caller decides
 * which interfaces and which lookup a round uses.
 */
#include "core/beacon_packet.h"

#include <charconv>

#include "core/json.h"

namespace tandemly {

std::string encodeBeacon(const BeaconPacket& p) {
  Json j = Json::object();
  j["app"] = p.App;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["group"] = p.Group;
  j["port"] = p.Port;
  return dumpCompact(j);
}

Result<BeaconPacket> decodeBeacon(std::string_view datagram) {
  if (datagram.size() > kBeaconBufferSize) return fail("beacon: packet too long");
  auto j = parseJson(datagram);
  if (!j) return failWrap("beacon", j.error());
  if (!j->is_object()) return fail("beacon: not an object");
  BeaconPacket p;
  // App starts out as kBeaconApp, so clearing it keeps a packet that lacks "app" from passing the
  // app check on the default value.
  p.App.clear();
  for (auto st : {readField(*j, "app", p.App), readField(*j, "id", p.ID), readField(*j, "name", p.Name),
                  readField(*j, "group", p.Group), readField(*j, "port", p.Port)})
    if (!st) return failWrap("beacon", st.error());
  if (p.App != kBeaconApp) return fail("beacon: another app");
  if (p.ID.empty()) return fail("beacon: empty id");
  // A port outside TCP's range would only make an address nobody can dial.
  if (p.Port < 1 || p.Port > 65535) return fail("beacon: bad port");
  return p;
}

bool ReplyLimiter::allow(const std::string& id, TimePoint now) {
  auto it = last_.find(id);
  // The boundary still blocks. With a 10 s interval, a reply at 0 s blocks another at exactly 10 s
  // and allows one at 10.001 s.
  if (it != last_.end() && now - it->second <= interval_) return false;
  // Forged IDs must not grow the map without bound: entries past the
  // interval no longer limit anything.
  if (last_.size() >= 4096) std::erase_if(last_, [&](const auto& kv) { return now - kv.second > interval_; });
  last_[id] = now;
  return true;
}

std::string UdpTarget::text() const { return ipv4Text(ip) + ":" + std::to_string(port); }

std::optional<UdpTarget> parseUdp4Literal(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto ip = parseIpv4(hostPort.substr(0, colon));
  if (!ip) return std::nullopt;
  std::string_view port = std::string_view(hostPort).substr(colon + 1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 65535) return std::nullopt;
  return UdpTarget{*ip, uint16_t(v)};
}

std::vector<UdpTarget> beaconTargets(const Config& snapshot, uint16_t port, const std::vector<NetInterface>& ifs,
                                     const ResolveUdp4& resolve) {
  std::vector<UdpTarget> out;
  // Configured targets replace broadcasting entirely. When none of them resolves, the round has no
  // targets.
  if (!snapshot.BeaconTargets.empty()) {
    for (const auto& t : snapshot.BeaconTargets)
      if (auto r = resolve(t)) out.push_back(*r);
    return out;
  }
  if (snapshot.LoopbackOnly) return {UdpTarget{{127, 0, 0, 1}, port}};
  // The limited broadcast always comes first, ahead of the directed broadcasts.
  out.push_back(UdpTarget{{255, 255, 255, 255}, port});
  for (const auto& i : ifs) {
    if (!i.up || !i.broadcast || i.loopback) continue;
    for (const auto& a : i.addrs)
      if (auto b = directedBroadcast(a)) out.push_back(UdpTarget{*b, port});
  }
  return out;
}

}  // namespace tandemly
