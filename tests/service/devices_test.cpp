/*
 * Tests how the seen-device list in `Config` follows connected peers over time, and when each
 * change is worth saving. `trackSeenLocked` takes the config, a set of online IDs carried between
 * calls, the peers now connected and a time in milliseconds, and it returns true when the stored
 * list changed in a way that needs saving. `offlineDevices` lists the seen devices that are not
 * connected, and `forgetDeviceIn` removes one device ID from both the seen devices and the known
 * peers.
 */
#include "service/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandemly {
namespace {

// Times are in milliseconds.
constexpr int64_t kDay = 24LL * 3600 * 1000;

Peer peer(std::string id, std::string name, std::string platform = "ios") {
  return {.ID = std::move(id), .Name = std::move(name), .Platform = std::move(platform), .Addr = "", .Inbound = false, .Via = ""};
}

TEST(Devices, LifeOfADevice) {
  Config cfg;
  std::set<std::string> online;
  // First connection: added and worth saving.
  EXPECT_TRUE(trackSeenLocked(cfg, online, {peer("p1", "Phone")}, 1000));
  ASSERT_EQ(cfg.SeenDevices.size(), 1u);
  EXPECT_EQ(cfg.SeenDevices[0], (SeenDevice{"p1", "Phone", "ios", 1000}));
  EXPECT_TRUE(offlineDevices(cfg.SeenDevices, {peer("p1", "Phone")}).empty());
  // Still connected: refreshed in memory, nothing to save.
  EXPECT_FALSE(trackSeenLocked(cfg, online, {peer("p1", "Phone")}, 2000));
  EXPECT_EQ(cfg.SeenDevices[0].Seen, 2000);
  // Renamed while connected: saved.
  EXPECT_TRUE(trackSeenLocked(cfg, online, {peer("p1", "My phone")}, 2500));
  EXPECT_EQ(cfg.SeenDevices[0].Name, "My phone");
  // Gone: the time of leaving is kept, and it heads the offline list.
  EXPECT_TRUE(trackSeenLocked(cfg, online, {}, 3000));
  auto off = offlineDevices(cfg.SeenDevices, {});
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Seen, 3000);
  // Back again: saved.
  EXPECT_TRUE(trackSeenLocked(cfg, online, {peer("p1", "My phone")}, 4000));
}

TEST(Devices, ExpiryAtThirtyDays) {
  Config cfg;
  cfg.SeenDevices = {{"old", "a", "linux", 0}, {"edge", "b", "linux", 1}};
  std::set<std::string> online;
  // "old" is 30 days + 1 ms old and is dropped. "edge" is exactly 30 days old and stays, so only
  // an age beyond 30 days expires.
  EXPECT_TRUE(trackSeenLocked(cfg, online, {}, 30 * kDay + 1));
  ASSERT_EQ(cfg.SeenDevices.size(), 1u);
  EXPECT_EQ(cfg.SeenDevices[0].ID, "edge");
  // A second call with nothing left to expire reports no change.
  EXPECT_FALSE(trackSeenLocked(cfg, online, {}, 30 * kDay + 1));
}

TEST(Devices, OfflineNewestFirst) {
  std::vector<SeenDevice> seen = {{"a", "A", "x", 10}, {"b", "B", "x", 30}, {"c", "C", "x", 20}};
  // Connected "c" is left out, and the rest are sorted by `Seen`, highest first.
  auto off = offlineDevices(seen, {peer("c", "C")});
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0].ID, "b");
  EXPECT_EQ(off[1].ID, "a");
}

TEST(Devices, ForgetRemovesSeenAndKnownEntriesOfThatDevice) {
  Config cfg;
  cfg.SeenDevices = {{"d1", "A", "x", 1}, {"d2", "B", "x", 1}};
  cfg.KnownPeers = {{"d1", "A", "10.0.0.1:1", 1}, {"", "", "10.0.0.2:1", 1}, {"d2", "B", "10.0.0.3:1", 1}};
  EXPECT_TRUE(forgetDeviceIn(cfg, "d1"));
  EXPECT_EQ(cfg.SeenDevices.size(), 1u);
  ASSERT_EQ(cfg.KnownPeers.size(), 2u);
  EXPECT_EQ(cfg.KnownPeers[0].Addr, "10.0.0.2:1");  // an address without ID stays
  EXPECT_FALSE(forgetDeviceIn(cfg, "nobody"));
  // An empty ID removes nothing, even though one known peer has an empty ID.
  EXPECT_FALSE(forgetDeviceIn(cfg, ""));
}

}  // namespace
}  // namespace tandemly
