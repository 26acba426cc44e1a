// Whole engines on hosts of their own (network namespaces joined by a
// bridge): a sighting by beacon or by mDNS ends in a real connection, and a
// computer of another group is only listed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/engine.h"
#include "discovery/log_capture.h"
#include "discovery/netns_node.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::NetnsLab;
constexpr auto waitUntil = testing::NetnsNode::waitUntil;

constexpr const char* kGroup = "netns engines group";
constexpr int kPort = 47823;  // every host has its own addresses, so all may use the default

class NetnsEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NetnsLab::Make(3, &why);
    if (!lab_) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << why;
    ::setenv("TANDEMLY_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (auto& e : engines_) e->Stop();
    ::unsetenv("TANDEMLY_HOME");
  }

  // Engine threads and sockets are made while this thread is inside the
  // host, so the whole engine lives there.
  std::shared_ptr<Engine> startOn(int host, const std::string& id, const std::string& secret, DiscoveryOptions opts) {
    Config c;
    c.DeviceID = id;
    c.DeviceName = "host" + std::to_string(host);
    c.Secret = secret;
    c.Port = kPort;
    EngineOptions o;
    o.discovery = std::move(opts);
    o.discovery.hostLabel = "host" + std::to_string(host);
    NetnsLab::Enter in(*lab_, host);
    if (!in.ok()) return nullptr;
    auto e = StartEngine(c, "linux", nullptr, nullptr, nullptr, captureLogger(logs_), o);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text());
    if (!e) return nullptr;
    engines_.push_back(*e);
    return *e;
  }

  testing::TempDir home_;
  std::unique_ptr<NetnsLab> lab_;
  std::shared_ptr<testing::LogCapture> logs_ = std::make_shared<testing::LogCapture>();
  std::vector<std::shared_ptr<Engine>> engines_;
};

TEST_F(NetnsEngines, BeaconAloneConnectsTheGroupAndListsAnotherGroup) {
  DiscoveryOptions beacon;
  beacon.mdns = false;
  auto a = startOn(0, "00000000000000a1", kGroup, beacon);
  auto b = startOn(1, "00000000000000b2", kGroup, beacon);
  auto c = startOn(2, "00000000000000c3", "another group", beacon);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(waitUntil([&] { return a->Node->IsConnected("00000000000000b2"); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return a->Foreign().size() == 1 && b->Foreign().size() == 1; }, 10s));
  EXPECT_EQ(a->Foreign()[0].ID, "00000000000000c3");
  EXPECT_EQ(a->Foreign()[0].Addr, lab_->ip(2) + ":" + std::to_string(kPort));
  EXPECT_FALSE(a->Node->IsConnected("00000000000000c3"));
  EXPECT_FALSE(c->Node->IsConnected("00000000000000a1"));
}

TEST_F(NetnsEngines, MdnsAloneConnectsTheGroup) {
  DiscoveryOptions mdns;
  mdns.beacon = false;
  auto a = startOn(0, "00000000000000a1", kGroup, mdns);
  auto b = startOn(1, "00000000000000b2", kGroup, mdns);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(waitUntil(
      [&] { return a->Node->IsConnected("00000000000000b2") && b->Node->IsConnected("00000000000000a1"); }, 10s));
}

}  // namespace
}  // namespace tandemly
