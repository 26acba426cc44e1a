/*
 * Tests how sightings turn into dials or into a list of devices from other groups. The tests cover
 * parsing an mDNS entry into a sighting and building the TXT strings this device advertises. They
 * also cover Discovery itself: it dials same-group peers, lists and logs devices of other groups,
 * and expires them against an injected clock. The fixture records every dial and peers-changed
 * call, captures log lines, and moves time by changing its now field.
 */
#include "core/discovery.h"

#include "core/discovery_runner.h"

#include <gtest/gtest.h>

#include "discovery/log_capture.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The first IPv4 address plus the port form the address. Each TXT string is split at its first
// '=', and key case matters (ID is not id). Bare strings and unknown keys are skipped, a later key
// overrides an earlier one, and a missing id falls back to the instance name. An entry with no
// IPv4 address gives no sighting.
TEST(SightingFromEntry, ReadsTxtAndTheFirstIpv4Address) {
  MdnsServiceEntry base;
  base.instance = "inst";
  base.port = 47823;
  base.ipv4 = {{10, 0, 0, 2}, {192, 168, 1, 2}};
  struct Case {
    const char* what;
    std::vector<std::string> txt;
    Sighting want;
  } cases[] = {
      {"all three", {"id=abc", "name=Desk", "group=g1"}, {"abc", "Desk", "g1", "10.0.0.2:47823", "mdns"}},
      {"no id: instance name", {"name=Desk"}, {"inst", "Desk", "", "10.0.0.2:47823", "mdns"}},
      {"split at the first =", {"name=a=b", "group=="}, {"inst", "a=b", "=", "10.0.0.2:47823", "mdns"}},
      {"unknown keys and bare strings", {"x=1", "name", "ID=up", "=v"}, {"inst", "", "", "10.0.0.2:47823", "mdns"}},
      {"the last of a key wins", {"name=a", "name=b"}, {"inst", "b", "", "10.0.0.2:47823", "mdns"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MdnsServiceEntry e = base;
    e.txt = c.txt;
    EXPECT_EQ(sightingFromEntry(e), c.want);
  }
  MdnsServiceEntry v6only = base;
  v6only.ipv4.clear();
  v6only.ipv6 = {{0xfe, 0x80}};
  EXPECT_EQ(sightingFromEntry(v6only), std::nullopt);
}

// The strings come out as id, name, group. "name=" plus 252 bytes would make 257 bytes, past the
// 255-byte limit. The 126th letter would need bytes 256 and 257, so 125 whole letters (250 bytes)
// remain.
TEST(DiscoveryTxt, InOrderAndEachWithinATxtString) {
  Config c;
  c.DeviceID = "0123456789abcdef";
  c.DeviceName = "Desk";
  EXPECT_EQ(discoveryTxt(c, "00ff"), (std::vector<std::string>{"id=0123456789abcdef", "name=Desk", "group=00ff"}));
  // 126 two-byte letters after "name=": cut before the letter that would
  // cross 255 bytes, never inside it.
  std::string longName;
  for (int i = 0; i < 126; ++i) longName += "\xc3\xa9";
  c.DeviceName = longName;
  auto txt = discoveryTxt(c, "00ff");
  EXPECT_EQ(txt[1], "name=" + longName.substr(0, 250));
}

struct DiscoveryFixture : ::testing::Test {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::chrono::steady_clock::time_point now{};
  std::vector<std::pair<std::string, std::string>> dials;
  int peersChanged = 0;
  // Own id "self" and group "mygroup"; the clock hook returns the fixture's now, so a test moves
  // time by adding to it.
  Discovery d{"self", "mygroup", testing::captureLogger(capture),
              [this](const std::string& addr, const std::string& id) { dials.emplace_back(addr, id); },
              [this] { ++peersChanged; }, [this] { return now; }};

  Sighting s(std::string id, std::string group, std::string name = "n", std::string addr = "10.0.0.9:47823",
             std::string via = "udp") {
    return Sighting{std::move(id), std::move(name), std::move(group), std::move(addr), std::move(via)};
  }
  // Counts the INFO lines that announce a device of another group.
  size_t infoLines() const { return capture->count({"level=INFO", "msg=\"found device with a different secret\""}); }
};

// The device's own id is dropped whatever group it claims.
TEST_F(DiscoveryFixture, OwnSightingsAreIgnored) {
  d.onFound(s("self", "mygroup"));
  d.onFound(s("self", "othergroup"));
  EXPECT_TRUE(dials.empty());
  EXPECT_TRUE(d.Foreign().empty());
  EXPECT_EQ(peersChanged, 0);
}

// Same-group peers are dialed on every sighting at that sighting's address, with no dedup. They
// never touch the foreign list, the hook or the log.
TEST_F(DiscoveryFixture, GroupMembersAreDialedEveryTime) {
  d.onFound(s("peer", "mygroup", "n", "10.0.0.2:1"));
  d.onFound(s("peer", "mygroup", "n", "10.0.0.3:2", "mdns"));
  EXPECT_EQ(dials, (std::vector<std::pair<std::string, std::string>>{{"10.0.0.2:1", "peer"}, {"10.0.0.3:2", "peer"}}));
  EXPECT_EQ(peersChanged, 0);
  EXPECT_TRUE(capture->lines().empty());
}

// Only the first sight is logged and reported, with its name, address and source. Later sightings
// quietly replace the stored name and address.
TEST_F(DiscoveryFixture, ForeignDeviceListedAndLoggedOnce) {
  d.onFound(s("f1", "other", "Laptop", "10.0.0.5:47823", "mdns"));
  d.onFound(s("f1", "other", "Laptop 2", "10.0.0.6:1", "udp"));
  EXPECT_TRUE(dials.empty());
  EXPECT_EQ(peersChanged, 1);
  ASSERT_EQ(infoLines(), 1u);
  EXPECT_EQ(capture->count({"name=Laptop ", "addr=10.0.0.5:47823", "via=mdns"}), 1u);
  auto list = d.Foreign();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Laptop 2");  // a later sighting updates the entry
  EXPECT_EQ(list[0].Addr, "10.0.0.6:1");
  EXPECT_EQ(dumpCompact(foreignDeviceJson(list[0])), R"({"id":"f1","name":"Laptop 2","addr":"10.0.0.6:1"})");
}

// Expiry counts from the last sighting: refreshed at 100 s, the entry lasts to 220 s and is gone
// at 221 s. Expiry seen through Foreign() fires no hook, so both counts reach 2 only through the
// two first sightings.
TEST_F(DiscoveryFixture, ForeignDeviceExpiresAfter120sOfSilence) {
  d.onFound(s("f1", "other"));
  now += 100s;
  d.onFound(s("f1", "other"));  // seen again: the 120 s start over
  now += 120s;
  EXPECT_EQ(d.Foreign().size(), 1u);  // exactly 120 s is not "more than"
  now += 1s;
  EXPECT_TRUE(d.Foreign().empty());
  d.onFound(s("f1", "other"));  // a later sighting is news again
  EXPECT_EQ(infoLines(), 2u);
  EXPECT_EQ(peersChanged, 2);
}

// A listed device seen in our group is removed from the list (one change) and dialed. Later
// sightings in our group only dial.
TEST_F(DiscoveryFixture, JoiningOurGroupLeavesTheForeignList) {
  d.onFound(s("f1", "other"));
  d.onFound(s("f1", "mygroup", "n", "10.0.0.7:5"));
  EXPECT_TRUE(d.Foreign().empty());
  EXPECT_EQ(peersChanged, 2);  // listed, then removed
  EXPECT_EQ(dials.size(), 1u);
  d.onFound(s("f1", "mygroup", "n", "10.0.0.7:5"));
  EXPECT_EQ(peersChanged, 2);  // not foreign any more: no change to report
}

// The order is by raw bytes: the empty name first, upper case before lower case, and multi-byte
// letters after all ASCII.
TEST_F(DiscoveryFixture, ForeignListSortedByNameBytes) {
  for (auto [id, name] : {std::pair{"1", "beta"}, {"2", "Zed"}, {"3", "\xc3\xa9t\xc3\xa9"}, {"4", "alpha"}, {"5", ""}})
    d.onFound(s(id, "other", name));
  std::vector<std::string> names;
  for (const auto& f : d.Foreign()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "Zed", "alpha", "beta", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(DiscoveryFixture, HooksMayCallBackIn) {
  // The hooks run after the lock is released: a hook that reads the list
  // (as the service's peers-changed hook does) must not deadlock.
  size_t seen = 0;
  // self is set after construction because both hooks capture it by reference. First sight: the
  // change hook sees 1. On joining the group, the removal's hook and the dial each see 0, so seen
  // ends at 1.
  Discovery* self = nullptr;
  Discovery d2{"self", "g", nullptr, [&](const std::string&, const std::string&) { seen += self->Foreign().size(); },
               [&] { seen += self->Foreign().size(); }};
  self = &d2;
  d2.onFound(s("f", "other"));
  d2.onFound(s("f", "g"));
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace tandemly
