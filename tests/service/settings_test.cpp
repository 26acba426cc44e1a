/*
 * Checks the settings rules and the event signal queue. checkSettings trims the device name, keeps
 * the key exactly as given, and refuses an empty name before it refuses a port outside 1024 to
 * 65535. cleanManualPeers trims entries, drops blank ones and adds the default port 47823, with
 * brackets around IPv6 hosts. toJson and settingsFromJson map Settings to camel-case keys and
 * back. EventSignals holds at most one pending signal of each kind until wait takes it.
 */
#include "service/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/signal_queue.h"

namespace tandemly {
namespace {

TEST(Settings, NameTrimmedKeyKept) {
  auto s = checkSettings({.DeviceName = "  PC  ", .Secret = "  key  ", .Port = 47823, .ManualPeers = {}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DeviceName, "PC");
  EXPECT_EQ(s->Secret, "  key  ");
}

// Both bounds are inclusive: 1023 and 65536 fail, while 1024 and 65535 pass.
TEST(Settings, ChecksInOrder) {
  struct Case {
    std::string name;
    int port;
    std::string_view want;
  } cases[] = {
      {"PC", 1023, kPortRangeError},
      {"PC", 65536, kPortRangeError},
      {"   ", 80, kEmptyNameError},  // the name is checked first
      {"", 47823, kEmptyNameError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.port));
    auto r = checkSettings({.DeviceName = c.name, .Secret = "", .Port = c.port, .ManualPeers = {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(checkSettings({.DeviceName = "a", .Secret = "", .Port = 1024, .ManualPeers = {}}));
  EXPECT_TRUE(checkSettings({.DeviceName = "a", .Secret = "", .Port = 65535, .ManualPeers = {}}));
}

TEST(Settings, ManualPeersCleaned) {
  using V = std::vector<std::string>;
  // An entry with no port gets 47823, blanks around an entry are trimmed, and an empty entry is
  // dropped.
  EXPECT_EQ(cleanManualPeers(V{"192.168.1.5", "", " 192.168.1.6:5000 "}),
            (V{"192.168.1.5:47823", "192.168.1.6:5000"}));
  EXPECT_EQ(cleanManualPeers(V{"fe80::1", "[fe80::2]:9000", "[fe80::3]", "desk.local", "  \t "}),
            (V{"[fe80::1]:47823", "[fe80::2]:9000", "[fe80::3]:47823", "desk.local:47823"}));
  EXPECT_TRUE(cleanManualPeers(V{}).empty());
}

TEST(Settings, JsonForm) {
  Settings s{.DeviceName = "PC", .Secret = "k", .Port = 47823, .ManualPeers = {}};
  EXPECT_EQ(dumpCompact(toJson(s)), R"({"deviceName":"PC","secret":"k","port":47823,"manualPeers":[]})");
  auto back = settingsFromJson(toJson(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // A port that is not a number makes the whole JSON refused.
  EXPECT_FALSE(settingsFromJson(Json{{"port", "x"}}));
}

// raiseState returns false while a state signal is already waiting. Here wait hands out History
// before State, and once a stop has been requested wait returns None at once.
TEST(EventSignals, CoalesceUntilTaken) {
  EventSignals q;
  EXPECT_TRUE(q.raiseState());
  EXPECT_FALSE(q.raiseState());  // one already waits
  EXPECT_TRUE(q.raiseHistory());
  std::stop_source never;
  EXPECT_EQ(q.wait(never.get_token()), EventSignals::Which::History);
  EXPECT_EQ(q.wait(never.get_token()), EventSignals::Which::State);
  // Once the pending state signal has been taken, raising it again counts as new.
  EXPECT_TRUE(q.raiseState());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(EventSignals().wait(stopped.get_token()), EventSignals::Which::None);
}

}  // namespace
}  // namespace tandemly
