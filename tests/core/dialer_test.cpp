// Dial loops of real engines on loopback, against other engines and
// against bare TCP listeners that record when they are dialled.
#include <gtest/gtest.h>

#include "core/dialer.h"
#include "mesh_support.h"

namespace tandemly {
namespace {

using namespace tandemly::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kA = "00000000000000a1";
constexpr const char* kB = "00000000000000b2";
constexpr const char* kC = "00000000000000c3";

// A TCP port that records each connection. Closing at once makes a dial
// fail fast; holding keeps the dialler in its TLS handshake until its own
// time limit ends the attempt.
class FakeListener {
 public:
  FakeListener(IoPool& pool, bool hold) : acceptor_(pool.io, {net::ip::address_v4::loopback(), 0}), hold_(hold) {
    net::co_spawn(acceptor_.get_executor(), acceptLoop(), net::detached);
  }
  ~FakeListener() {
    error_code ec;
    acceptor_.close(ec);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<Clock::time_point> accepts() {
    std::lock_guard lock(mu_);
    return accepts_;
  }
  bool waitAccepts(size_t n, std::chrono::milliseconds limit) {
    return eventually([&] { return accepts().size() >= n; }, limit);
  }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        accepts_.push_back(Clock::now());
      }
      if (hold_) net::co_spawn(acceptor_.get_executor(), drain(std::move(sock)), net::detached);
    }
  }
  static net::awaitable<void> drain(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  bool hold_;
  std::mutex mu_;
  std::vector<Clock::time_point> accepts_;
};

std::vector<std::chrono::milliseconds> gaps(const std::vector<Clock::time_point>& times) {
  std::vector<std::chrono::milliseconds> out;
  for (size_t i = 1; i < times.size(); i++)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
  return out;
}

EngineOptions fast() {
  EngineOptions o;
  o.dialer.firstPause = 50ms;
  o.dialer.ceiling = 200ms;
  o.dialer.idleCheck = 50ms;
  o.timings.dial = 300ms;
  return o;
}

class DialerTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"TANDEMLY_HOME", home.path().c_str()};
  IoPool pool{2};
};

TEST(DialBackoffTest, PauseSchedule) {
  using std::chrono::seconds;
  DialBackoff b{DialerTimings{}};
  struct Row {
    seconds lasted;  // how long the attempt took
    seconds pause;   // the pause after it
  } rows[] = {
      {seconds(0), seconds(1)},    // refused at once
      {seconds(10), seconds(2)},   // the dial limit
      {seconds(0), seconds(4)},
      {seconds(0), seconds(8)},
      {seconds(0), seconds(16)},
      {seconds(0), seconds(30)},   // the ceiling
      {seconds(30), seconds(30)},  // exactly 30 s is not a long connection
      {seconds(31), seconds(1)},   // a connection that lived: redial quickly
      {seconds(0), seconds(2)},    // and grow again from there
  };
  for (const auto& row : rows) EXPECT_EQ(b.next(row.lasted), row.pause) << row.lasted.count();
}

TEST_F(DialerTest, OneLoopPerAddressWithGrowingPauses) {
  auto a = startMesh(kA, "alpha", fast());
  FakeListener refusing(pool, false);
  a.engine->startDialer(refusing.addr(), "");
  a.engine->startDialer(refusing.addr(), "");  // returns at once: the address has its loop
  ASSERT_TRUE(refusing.waitAccepts(6, 10s));
  auto g = gaps(refusing.accepts());
  // 50, 100, 200 (the ceiling), 200, 200 ms, each plus the failed attempt.
  std::chrono::milliseconds least[] = {45ms, 95ms, 190ms, 190ms, 190ms};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_GE(g[i], least[i]) << i;
    EXPECT_LT(g[i], 2s) << i;
  }
  EXPECT_TRUE(a.logs->has({"msg=\"dial ended\"", "addr=" + refusing.addr()}));
}

TEST_F(DialerTest, OwnAddressIsDialledOnceAndNeverAgain) {
  auto a = startMesh(kA, "alpha", fast());
  a.engine->startDialer(a.addr(), "");
  ASSERT_TRUE(a.logs->waitFor({"inbound connection ended", "connected to self"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.logs->count({"inbound connection ended", "connected to self"}), 1);
  EXPECT_FALSE(a.logs->has({"dial ended"}));
  EXPECT_TRUE(a.node().Peers().empty());
}

TEST_F(DialerTest, TwoLoopsForOneDeviceNeverDialAtOnce) {
  auto a = startMesh(kA, "alpha", fast());
  FakeListener first(pool, true), second(pool, true);
  // Someone else is dialling the device: neither loop may start.
  ASSERT_TRUE(a.engine->claim(kB));
  EXPECT_FALSE(a.engine->claim(kB));
  a.engine->startDialer(first.addr(), kB);
  a.engine->startDialer(second.addr(), kB);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(first.accepts().empty());
  EXPECT_TRUE(second.accepts().empty());
  a.engine->release(kB);

  // Each attempt hangs in TLS until the 300 ms dial limit; the loops take
  // turns, so no two attempts start closer than that.
  ASSERT_TRUE(eventually([&] { return first.accepts().size() + second.accepts().size() >= 5; }, 10s));
  auto times = first.accepts();
  auto more = second.accepts();
  EXPECT_FALSE(times.empty());
  EXPECT_FALSE(more.empty());
  times.insert(times.end(), more.begin(), more.end());
  std::sort(times.begin(), times.end());
  for (auto g : gaps(times)) EXPECT_GE(g, 250ms);
}

TEST_F(DialerTest, DeviceConnectedInboundIsNotDialled) {
  auto a = startMesh(kA, "alpha", fast());
  auto b = startMesh(kB, "bravo", fast());
  auto held = dialPeer(pool, b, a);  // B dialled A
  a.engine->startDialer(b.addr(), kB);
  std::this_thread::sleep_for(400ms);  // several idle checks
  EXPECT_EQ(b.logs->count({"msg=\"peer connected\""}), 1);
  EXPECT_EQ(a.logs->count({"msg=\"dial ended\""}), 0);
  EXPECT_FALSE(b.logs->has({"duplicate connection"}));
  EXPECT_TRUE(a.node().Peers().at(0).Inbound);
}

TEST_F(DialerTest, StartDialsEveryKnownAndManualPeerOnce) {
  auto b = startMesh(kB, "bravo");
  auto c = startMesh(kC, "charlie");
  auto a = startMesh(kA, "alpha", fast(), [&](Config& cfg) {
    cfg.KnownPeers = {KnownPeer{kB, "bravo", b.addr(), 0}};
    cfg.ManualPeers = {c.addr(), b.addr()};  // B's address already has its loop
  });
  ASSERT_TRUE(eventually([&] { return a.node().IsConnected(kB) && a.node().IsConnected(kC); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.logs->count({"msg=\"peer connected\""}), 1);
  EXPECT_EQ(c.logs->count({"msg=\"peer connected\""}), 1);
  for (const auto& p : a.node().Peers()) EXPECT_FALSE(p.Inbound) << p.Name;

  // When C goes, A's loop for C (which learned C's ID) keeps trying; when
  // C is back at the same address, A reconnects without being told.
  int port = c.port();
  c.engine->Stop();
  ASSERT_TRUE(eventually([&] { return !a.node().IsConnected(kC); }));
  auto again = startMesh(kC, "charlie", {}, [&](Config& cfg) { cfg.Port = port; });
  ASSERT_TRUE(again.engine);
  EXPECT_TRUE(eventually([&] { return a.node().IsConnected(kC); }, 5s));
}

TEST_F(DialerTest, StopEndsALoopInItsLongPause) {
  EngineOptions o;
  o.dialer.firstPause = 30s;
  auto a = startMesh(kA, "alpha", o);
  FakeListener refusing(pool, false);
  a.engine->startDialer(refusing.addr(), "");
  ASSERT_TRUE(a.logs->waitFor({"msg=\"dial ended\""}));
  auto start = Clock::now();
  a.engine->Stop();
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Sightings from the beacon: a second engine on the same host shares the
// beacon port (it can only announce), and the first one hears it.
TEST_F(DialerTest, BeaconSightingsDialTheGroupAndListOtherGroups) {
  int beacon = freeUdpPort();
  auto onPort = [beacon](Config& cfg) { cfg.BeaconPort = beacon; };
  auto a = startMesh(kA, "alpha", {}, onPort);
  auto b = startMesh(kB, "bravo", {}, onPort);
  auto c = startMesh(kC, "charlie", {}, [&](Config& cfg) {
    onPort(cfg);
    cfg.Secret = "another group's key";
  });
  EXPECT_TRUE(b.logs->has({"beacon port busy, announcing only"}));
  EXPECT_TRUE(eventually([&] { return a.node().IsConnected(kB) && b.node().IsConnected(kA); }, 10s));
  ASSERT_TRUE(eventually([&] { return a.engine->Foreign().size() == 1; }, 10s));
  auto foreign = a.engine->Foreign();
  EXPECT_EQ(foreign[0].ID, kC);
  EXPECT_EQ(foreign[0].Name, "charlie");
  EXPECT_EQ(foreign[0].Addr, c.addr());
  EXPECT_FALSE(a.node().IsConnected(kC));
  EXPECT_GT(a.peersCalls->load(), 0);
}

}  // namespace
}  // namespace tandemly
