/*
 * Checks the discovery beacon end to end: its compact JSON encoding, the strict decoder, the
 * per-device reply limiter, the choice of UDP beacon targets from interfaces and config, and the
 * IPv4 and host-label helpers. Every input is built by hand (a zero clock origin for the limiter,
 * a fixed interface list for the targets), so each result depends only on the function under test.
 */
#include "core/beacon_packet.h"

#include <gtest/gtest.h>

namespace tandemly {
namespace {

using namespace std::chrono_literals;

// The expected text fixes the member order app, id, name, group, port; quotes in the name are
// escaped and non-ASCII bytes pass through as they are. Decoding that text must give back an equal
// packet.
TEST(BeaconPacket, EncodesCompactJsonInMemberOrder) {
  BeaconPacket p{"tandemly", "0123456789abcdef", "Desk \"A\" Ü", "00ff00ff00ff00ff", 47823};
  std::string text = encodeBeacon(p);
  EXPECT_EQ(text,
            R"({"app":"tandemly","id":"0123456789abcdef","name":"Desk \"A\" Ü","group":"00ff00ff00ff00ff","port":47823})");
  EXPECT_EQ(decodeBeacon(text).value(), p);
}

// A packet is usable only as a JSON object naming this app, with a non-empty id and an integer
// port in 1..65535. A present name must be a string; unknown keys and key order do not matter.
// Nesting 500 deep and text over 2048 bytes are refused.
TEST(BeaconPacket, DecodeKeepsOnlyUsablePackets) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"minimal", R"({"app":"tandemly","id":"a","port":1})", true},
      {"extra keys and any order", R"({"port":65535,"x":[1],"id":"a","app":"tandemly","group":"g"})", true},
      {"port 0", R"({"app":"tandemly","id":"a","port":0})", false},
      {"negative port", R"({"app":"tandemly","id":"a","port":-5})", false},
      {"port past 65535", R"({"app":"tandemly","id":"a","port":70000})", false},
      {"port missing", R"({"app":"tandemly","id":"a"})", false},
      {"port as text", R"({"app":"tandemly","id":"a","port":"47823"})", false},
      {"empty id", R"({"app":"tandemly","id":"","port":1})", false},
      {"id missing", R"({"app":"tandemly","port":1})", false},
      {"another app", R"({"app":"other","id":"a","port":1})", false},
      {"app missing", R"({"id":"a","port":1})", false},
      {"name not text", R"({"app":"tandemly","id":"a","name":5,"port":1})", false},
      {"array", R"([{"app":"tandemly","id":"a","port":1}])", false},
      {"junk", "\x01\x02garbage", false},
      {"empty", "", false},
      {"deep nesting", std::string(500, '['), false},
      {"over 2048 bytes", R"({"app":"tandemly","id":"a","port":1,"name":")" + std::string(2048, 'n') + "\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeBeacon(c.text).has_value(), c.ok);
  }
}

// The window is strict: a reply is allowed only when more than 10 s have passed since the last
// allowed one. So 10 s exactly is refused, 10.001 s passes, and 15 s is refused because it counts
// from 10.001 s. Each id has its own window.
TEST(ReplyLimiter, OneReplyPerDevicePerTenSeconds) {
  ReplyLimiter limit;
  std::chrono::steady_clock::time_point t0{};
  EXPECT_TRUE(limit.allow("a", t0));
  EXPECT_FALSE(limit.allow("a", t0 + 1s));
  EXPECT_TRUE(limit.allow("b", t0 + 1s));
  EXPECT_FALSE(limit.allow("a", t0 + 10s));  // "more than 10 s" since the last reply
  EXPECT_TRUE(limit.allow("a", t0 + 10s + 1ms));
  EXPECT_FALSE(limit.allow("a", t0 + 15s));
}

// Ten thousand ids arrive 3 ms apart, the last at 29.997 s. A new id at 31 s must still be
// answered and must then be limited like any other id.
TEST(ReplyLimiter, ForgedIdsDoNotBlockRealOnes) {
  ReplyLimiter limit;
  std::chrono::steady_clock::time_point t0{};
  for (int i = 0; i < 10000; ++i) limit.allow("forged" + std::to_string(i), t0 + std::chrono::milliseconds(i * 3));
  EXPECT_TRUE(limit.allow("real", t0 + 31s));
  EXPECT_FALSE(limit.allow("real", t0 + 32s));
}

NetInterface iface(std::string name, bool up, bool loopback, bool broadcast, std::vector<NetAddress> addrs) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.broadcast = broadcast;
  i.addrs = std::move(addrs);
  return i;
}

std::vector<std::string> texts(const std::vector<UdpTarget>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.text());
  return out;
}

TEST(BeaconTargets, BroadcastsOnEveryUsableInterface) {
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 172, mapped[13] = 16, mapped[14] = 5, mapped[15] = 9;
  std::vector<uint8_t> mask16(16, 0xFF);
  mask16[14] = mask16[15] = 0;
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe, v6[1] = 0x80;
  std::vector<NetInterface> ifs = {
      iface("lo", true, true, false, {{{127, 0, 0, 1}, {255, 0, 0, 0}}}),                  // loopback
      iface("eth0", true, false, true, {{{192, 168, 1, 20}, {255, 255, 255, 0}}, {v6, std::vector<uint8_t>(16, 0xFF)}}),
      iface("down0", false, false, true, {{{10, 1, 1, 1}, {255, 0, 0, 0}}}),               // down
      iface("tun0", true, false, false, {{{10, 8, 0, 2}, {255, 255, 255, 0}}}),            // no broadcast
      iface("wlan0", true, false, true, {{{10, 0, 3, 7}, {255, 255, 252, 0}}, {mapped, mask16}, {{10, 9, 9, 9}, {}}}),
  };
  Config c;
  EXPECT_EQ(texts(beaconTargets(c, 47824, ifs, parseUdp4Literal)),
            (std::vector<std::string>{"255.255.255.255:47824", "192.168.1.255:47824", "10.0.3.255:47824",
                                      "172.16.255.255:47824"}));
}

TEST(BeaconTargets, Overrides) {
  std::vector<NetInterface> ifs = {iface("eth0", true, false, true, {{{192, 168, 1, 20}, {255, 255, 255, 0}}})};
  Config loop;
  loop.LoopbackOnly = true;
  EXPECT_EQ(texts(beaconTargets(loop, 5000, ifs, parseUdp4Literal)), (std::vector<std::string>{"127.0.0.1:5000"}));
  Config fixed;
  fixed.LoopbackOnly = true;  // the fixed list wins even then
  fixed.BeaconTargets = {"127.0.0.2:6000", "no-port", "300.1.1.1:1", "127.0.0.3:70000", "127.0.0.4:7000"};
  EXPECT_EQ(texts(beaconTargets(fixed, 5000, ifs, parseUdp4Literal)),
            (std::vector<std::string>{"127.0.0.2:6000", "127.0.0.4:7000"}));
}

TEST(NetAddress, DirectedBroadcastAndIpv4Forms) {
  EXPECT_EQ(directedBroadcast({{10, 0, 0, 5}, {255, 0, 0, 0}}), (std::array<uint8_t, 4>{10, 255, 255, 255}));
  EXPECT_EQ(directedBroadcast({{10, 0, 0, 5}, {}}), std::nullopt);  // mask unknown
  EXPECT_EQ(directedBroadcast({std::vector<uint8_t>(16, 1), std::vector<uint8_t>(16, 0xFF)}), std::nullopt);  // IPv6
  EXPECT_EQ(parseIpv4("1.2.3.4"), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", " 1.2.3.4", "1.2.3.4x", "0001.2.3.4"})
    EXPECT_EQ(parseIpv4(bad), std::nullopt) << bad;
  EXPECT_EQ(hostLabelFrom("My PC_1.example.org"), "My-PC-1");
  EXPECT_EQ(hostLabelFrom("---"), "tandemly");
  EXPECT_EQ(hostLabelFrom(std::string(80, 'a')).size(), 63u);
}

}  // namespace
}  // namespace tandemly
