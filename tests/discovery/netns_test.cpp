// Discovery between "computers" that are network namespaces of our own,
// joined by a bridge: beacons and mDNS really travel, and nowhere else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "core/discovery_runner.h"
#include "core/mdns_service.h"
#include "discovery/log_capture.h"
#include "discovery/netns_node.h"
#include "support/netns.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::NetnsLab;
using testing::NetnsNode;

// Each test gets a fresh lab of three network namespaces on a bridge. Without root or iproute2 the
// test is skipped rather than failed, with the reason Make gave.
class NetnsDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NetnsLab::Make(3, &why);
    if (!lab_) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << why;
  }
  std::unique_ptr<NetnsLab> lab_;
};

// Beacons only, so a dial proves the beacon path works.
DiscoveryOptions beaconOnly() {
  DiscoveryOptions o;
  o.mdns = false;
  return o;
}
// mDNS only, and the tests give each node a distinct hostLabel.
DiscoveryOptions mdnsOnly(std::string host) {
  DiscoveryOptions o;
  o.beacon = false;
  o.hostLabel = std::move(host);
  return o;
}

TEST_F(NetnsDiscovery, BeaconAloneFindsAGroupMemberAndIgnoresItself) {
  auto start = std::chrono::steady_clock::now();
  // Node a sits in host 0 and b in host 1, and each expects to dial the other's lab address at its
  // configured port.
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, beaconOnly());
  NetnsNode b(*lab_, 1, "bbbbbbbbbbbbbbbb", "group1", 47002, beaconOnly());
  auto tookA = a.waitForDial(lab_->ip(1) + ":47002", "bbbbbbbbbbbbbbbb", 12s);
  auto tookB = b.waitForDial(lab_->ip(0) + ":47001", "aaaaaaaaaaaaaaaa", 12s);
  ASSERT_TRUE(tookA && tookB);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("beacon_discovery_ms", int(took.count()));
  // The 12 s waits only bound the test; discovery itself must take under 6 s.
  EXPECT_LT(took, 6s);  // the first beacon goes out at once
  // Each heard its own broadcast too (the kernel loops it back) and let
  // it be: the only dials are to the other one.
  std::this_thread::sleep_for(5500ms);
  // After another 5.5 s of beacons, including each node's own looped-back ones, no dial carries a
  // node's own ID and its own beacon never lands in the foreign list.
  for (auto* n : {&a, &b}) {
    for (const auto& [addr, id] : n->dials()) EXPECT_NE(id, n->cfg.DeviceID) << addr;
    EXPECT_TRUE(n->disc->Foreign().empty());
  }
}

TEST_F(NetnsDiscovery, MdnsAloneFindsAGroupMemberAndIgnoresItself) {
  auto start = std::chrono::steady_clock::now();
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, mdnsOnly("host0"));
  NetnsNode b(*lab_, 1, "bbbbbbbbbbbbbbbb", "group1", 47002, mdnsOnly("host1"));
  // Both responders must have bound and be advertising before the waits begin.
  ASSERT_TRUE(a.runner->advertising() && b.runner->advertising());
  auto tookA = a.waitForDial(lab_->ip(1) + ":47002", "bbbbbbbbbbbbbbbb", 15s);
  auto tookB = b.waitForDial(lab_->ip(0) + ":47001", "aaaaaaaaaaaaaaaa", 15s);
  ASSERT_TRUE(tookA && tookB);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("mdns_discovery_ms", int(took.count()));
  for (auto* n : {&a, &b}) {
    for (const auto& [addr, id] : n->dials()) EXPECT_NE(id, n->cfg.DeviceID) << addr;
    EXPECT_TRUE(n->disc->Foreign().empty());
    // A clean mDNS run logs no warning.
    EXPECT_EQ(n->capture->count({"level=WARN"}), 0u);
  }
}

TEST_F(NetnsDiscovery, AnotherGroupIsListedOnceAndDroppedAfterSilence) {
  // Both beacon and mDNS are on, so the other group is sighted both ways.
  DiscoveryOptions both = mdnsOnly("host0");
  both.beacon = true;
  NetnsNode mine(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, both);
  both.hostLabel = "host1";
  // Held by pointer so it can be destroyed mid-test and fall silent.
  auto other = std::make_unique<NetnsNode>(*lab_, 1, "cccccccccccccccc", "group2", 47003, both);
  auto listed = [&] { return mine.disc->Foreign().size() == 1; };
  ASSERT_TRUE(NetnsNode::waitUntil(listed, 12s));
  // Sighted again and again, by beacon and by mDNS: one line, one entry.
  std::this_thread::sleep_for(6s);
  // After six more seconds of repeat sightings there is still one entry, carrying the other node's
  // ID, name and lab address.
  auto list = mine.disc->Foreign();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "cccccccccccccccc");
  EXPECT_EQ(list[0].Name, "name-cccc");
  EXPECT_EQ(list[0].Addr, lab_->ip(1) + ":47003");
  // The info line is logged only on the first sighting, not on each repeat.
  EXPECT_EQ(mine.capture->count({"level=INFO", "msg=\"found device with a different secret\"", "name=name-cccc",
                                 "addr=" + lab_->ip(1) + ":47003"}),
            1u);
  // A device of another group is listed but never dialled.
  EXPECT_TRUE(mine.dials().empty());

  other.reset();  // silent from now on
  // Moving only this node's foreign-list clock 121 s ahead, past how long a silent entry is kept,
  // empties the list without waiting.
  mine.skewSeconds += 121;
  EXPECT_TRUE(mine.disc->Foreign().empty());
}

// A UDP socket of the test itself inside host i.
class RawUdp {
 public:
  // bindPort 0: a port of the system's choice; else shared with others.
  RawUdp(const NetnsLab& lab, int i, uint16_t bindPort = 0) {
    // The socket is made inside host i's namespace and stays bound to it after Enter is left.
    NetnsLab::Enter in(lab, i);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Left unbound, the socket gets an ephemeral port on its first sendto, and replies arrive at
    // that port.
    if (bindPort == 0) return;
    // Both reuse options let it bind a port a node's socket already holds, such as 5353.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(bindPort);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~RawUdp() { ::close(fd_); }
  void sendTo(const std::string& ip, uint16_t port, std::string_view data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    // The whole datagram must go out in one send.
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(data.size()));
  }
  // Datagrams that arrive within the time.
  std::vector<std::string> receive(std::chrono::milliseconds within) const {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + within;
    while (true) {
      // The remaining time is recomputed on every pass, so the total wait stays within the limit
      // given.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or error ends the wait early with whatever has arrived.
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      // A datagram longer than 4096 bytes is cut to fit.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) got.emplace_back(buf, size_t(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

TEST_F(NetnsDiscovery, BadBeaconsChangeNothingAndGetNoReply) {
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, beaconOnly());
  RawUdp probe(*lab_, 1);
  const std::string target = lab_->ip(0);
  // Each is wrong in one way: port 0, empty ID, another app, the node's own ID, non-JSON bytes,
  // and an oversized datagram of 3000 braces.
  for (const std::string& bad : std::vector<std::string>{
           R"({"app":"tandemly","id":"dddddddddddddddd","name":"x","group":"group1","port":0})",
           R"({"app":"tandemly","id":"","name":"x","group":"group1","port":47004})",
           R"({"app":"other","id":"dddddddddddddddd","name":"x","group":"group1","port":47004})",
           R"({"app":"tandemly","id":"aaaaaaaaaaaaaaaa","name":"me?","group":"group2","port":47004})",  // its own ID
           std::string("\x00\xff junk {", 9),
           std::string(3000, '{'),
       })
    probe.sendTo(target, kDefaultBeaconPort, bad);
  // No reply reaches the probe, and nothing is dialled or listed.
  EXPECT_TRUE(probe.receive(1500ms).empty());
  EXPECT_TRUE(a.dials().empty());
  EXPECT_TRUE(a.disc->Foreign().empty());

  // The same socket with a good packet is heard and answered once.
  const std::string good = R"({"app":"tandemly","id":"dddddddddddddddd","name":"x","group":"group1","port":47004})";
  // Sent twice from the same port; only one reply comes back to that port.
  probe.sendTo(target, kDefaultBeaconPort, good);
  probe.sendTo(target, kDefaultBeaconPort, good);
  auto replies = probe.receive(1500ms);
  ASSERT_EQ(replies.size(), 1u);
  auto reply = decodeBeacon(replies[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ID, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(reply->Group, "group1");
  EXPECT_EQ(reply->Port, 47001);
  // Each of the two good beacons leads to a dial, to host 1's address at the beacon's port 47004.
  EXPECT_TRUE(NetnsNode::waitUntil([&] { return a.dials().size() == 2; }, 2s));
  EXPECT_EQ(a.dials().front(), std::make_pair(lab_->ip(1) + ":47004", std::string("dddddddddddddddd")));
}

TEST_F(NetnsDiscovery, SecondInstanceOnOneHostOnlyAnnouncesAndIsStillFound) {
  NetnsNode first(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, beaconOnly());
  // A second node on the same host, wanting the same beacon port.
  NetnsNode second(*lab_, 0, "eeeeeeeeeeeeeeee", "group1", 47005, beaconOnly());
  // The first binds the beacon port and receives; the second cannot, so it only sends, and it logs
  // one warning naming port 47824.
  EXPECT_TRUE(first.runner->beacon()->receiving());
  EXPECT_FALSE(second.runner->beacon()->receiving());
  EXPECT_TRUE(second.runner->beacon()->sending());
  EXPECT_EQ(second.capture->count({"level=WARN", "msg=\"beacon port busy, announcing only\"", "port=47824", "err="}),
            1u);
  NetnsNode c(*lab_, 1, "cccccccccccccccc", "group1", 47003, beaconOnly());
  // Host 1 still finds both nodes, since each sends its own beacon.
  EXPECT_TRUE(c.waitForDial(lab_->ip(0) + ":47001", "aaaaaaaaaaaaaaaa", 12s));
  EXPECT_TRUE(c.waitForDial(lab_->ip(0) + ":47005", "eeeeeeeeeeeeeeee", 12s));
  // The first instance hears its neighbour's broadcast too.
  EXPECT_TRUE(first.waitForDial(lab_->ip(0) + ":47005", "eeeeeeeeeeeeeeee", 12s));
}

TEST_F(NetnsDiscovery, MdnsResponsesFromAnotherPortAreNotBelieved) {
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, mdnsOnly("host0"));
  MdnsService forged{"ffffffffffffffff", dnsName("_tandemly._tcp.local").value(), dnsName("forger.local").value(),
                     47999, {"id=ffffffffffffffff", "name=forged", "group=group1"}};
  std::array<uint8_t, 4> ip{10, 77, 0, 2};
  auto bytes = encodeDnsPacket(mdnsAnnouncement(forged, MdnsHostAddresses{{ip}, {}})).value();
  std::string_view packet(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  RawUdp ephemeral(*lab_, 1);
  // From an ephemeral source port the forged response is not taken as an answer, so nothing is
  // dialled.
  ephemeral.sendTo("224.0.0.251", 5353, packet);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a.dials().empty());

  // Bound to 5353 alongside any other socket already there.
  RawUdp mdnsPort(*lab_, 1, 5353);  // the same packet from 5353 is an answer
  mdnsPort.sendTo("224.0.0.251", 5353, packet);
  EXPECT_TRUE(a.waitForDial(lab_->ip(1) + ":47999", "ffffffffffffffff", 5s));
}

TEST_F(NetnsDiscovery, EachBrowseRoundReportsAgain) {
  // Sightings must recur, or a foreign device would expire while present.
  DiscoveryOptions quick = mdnsOnly("host0");
  // A one-second browse round on a, while b keeps the default.
  quick.browse.round = 1s;
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, quick);
  NetnsNode b(*lab_, 1, "bbbbbbbbbbbbbbbb", "group1", 47002, mdnsOnly("host1"));
  ASSERT_TRUE(a.waitForDial(lab_->ip(1) + ":47002", "bbbbbbbbbbbbbbbb", 10s));
  // Within 5 s more there must be at least three dials in all, so each round reports b again
  // rather than only once.
  EXPECT_TRUE(NetnsNode::waitUntil([&] { return a.dials().size() >= 3; }, 5s));
}

TEST_F(NetnsDiscovery, MdnsPortHeldExclusivelyThenFreed) {
  // Another program holds 5353 without sharing: the advertisement fails,
  // the browser keeps retrying, and finds the peer once the port is free.
  int blocker = -1;
  {
    NetnsLab::Enter in(*lab_, 0);
    // Bound to 5353 without reuse options, so no later socket can share the port.
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  DiscoveryOptions retry = mdnsOnly("host0");
  // A short resolver retry, so failed attempts are logged quickly.
  retry.browse.resolverRetry = 300ms;
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, retry);
  // Advertising fails once at start and logs one warning, and the resolver warns on each failed
  // try.
  EXPECT_FALSE(a.runner->advertising());
  EXPECT_EQ(a.capture->count({"level=WARN", "msg=\"mDNS advertise failed, relying on UDP beacon\"", "err="}), 1u);
  EXPECT_GE(a.capture->count({"level=WARN", "msg=\"mDNS resolver\"", "err="}), 1u);
  ::close(blocker);
  // Once the blocker is closed, a retry succeeds and b is found.
  NetnsNode b(*lab_, 1, "bbbbbbbbbbbbbbbb", "group1", 47002, mdnsOnly("host1"));
  EXPECT_TRUE(a.waitForDial(lab_->ip(1) + ":47002", "bbbbbbbbbbbbbbbb", 10s));
}

TEST_F(NetnsDiscovery, ResponderSharesPortWithAnotherSocket) {
  // A socket already bound to 5353 with sharing allowed, as the system's
  // responder holds it: advertising and browsing still work beside it.
  int other = -1;
  {
    NetnsLab::Enter in(*lab_, 0);
    // Bound with both reuse options, so the node's responder can share 5353 with it.
    other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "group1", 47001, mdnsOnly("host0"));
  NetnsNode b(*lab_, 1, "bbbbbbbbbbbbbbbb", "group1", 47002, mdnsOnly("host1"));
  EXPECT_TRUE(a.runner->advertising());
  // Both directions must still work with the extra socket on host 0.
  EXPECT_TRUE(b.waitForDial(lab_->ip(0) + ":47001", "aaaaaaaaaaaaaaaa", 15s));
  EXPECT_TRUE(a.waitForDial(lab_->ip(1) + ":47002", "bbbbbbbbbbbbbbbb", 15s));
  ::close(other);
}

}  // namespace
}  // namespace tandemly
