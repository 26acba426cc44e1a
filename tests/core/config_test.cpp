/*
 * Checks loading, writing and locating the JSON configuration. loadConfigAt takes a path and a
 * fixed current time. It fills defaults, prunes stale known peers and rewrites the file only when
 * something changed; bad or unreadable files fail and are left as they were. configJson and
 * parseConfig are checked as an exact-text round trip, RememberPeer for its matching rules, and
 * ConfigDir for the environment variables it consults.
 */
#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using testing::TempDir;

// A fixed current time in milliseconds, passed to loadConfigAt so that pruning results never
// depend on the real clock.
constexpr int64_t kNow = 1765876588123;
// Milliseconds in a day: 24 × 3600 × 1000 = 86,400,000.
constexpr int64_t kDay = 24LL * 3600 * 1000;

std::string slurp(const std::filesystem::path& p) { return readFile(p).value(); }
void put(const std::filesystem::path& p, std::string_view text) { ASSERT_TRUE(writeFileOwnerOnly(p, text)); }
unsigned mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits that stat also
  // puts in st_mode, so results compare directly with 0600 or 0700.
  return st.st_mode & 0777;
}

TEST(LoadConfig, CreatesFileWithDefaults) {
  TempDir dir;
  auto r = loadConfigAt(dir / "config.json", kNow);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->saved);
  const Config& c = r->config;
  EXPECT_THAT(c.DeviceID, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(c.Port, 47823);
  EXPECT_TRUE(c.Enabled);
  EXPECT_FALSE(c.DeviceName.empty());
  // Output is indented by two spaces in a fixed key order, with an empty secret written as "" and
  // unset peer lists written as null rather than [].
  EXPECT_EQ(slurp(dir / "config.json"),
            "{\n  \"deviceId\": \"" + c.DeviceID + "\",\n  \"deviceName\": \"" + c.DeviceName +
                "\",\n  \"secret\": \"\",\n  \"port\": 47823,\n  \"enabled\": true,\n  \"manualPeers\": null,\n"
                "  \"knownPeers\": null\n}");
  EXPECT_EQ(mode(dir / "config.json"), 0600u);
}

TEST(LoadConfig, ExplicitValuesKeptAndNotRewritten) {
  TempDir dir;
  // No range checks at load: port 1 stays, a missing "enabled" stays false.
  const std::string text = R"({"deviceId":"abc","deviceName":"desk","port":1})";
  put(dir / "config.json", text);
  auto r = loadConfigAt(dir / "config.json", kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.Port, 1);
  EXPECT_FALSE(r->config.Enabled);
  // Nothing was filled in, so the file keeps its exact compact text instead of being rewritten in
  // the indented form.
  EXPECT_EQ(slurp(dir / "config.json"), text);
}

TEST(LoadConfig, ZeroPortFilledAndRewritten) {
  TempDir dir;
  put(dir / "config.json", R"({"deviceId":"abc","deviceName":"desk","port":0,"enabled":true})");
  auto r = loadConfigAt(dir / "config.json", kNow);
  ASSERT_TRUE(r);
  // A port of 0 counts as unset: it becomes 47823, and the filled value is written back in the
  // rewritten form shown by the space after the colon.
  EXPECT_EQ(r->config.Port, 47823);
  EXPECT_THAT(slurp(dir / "config.json"), ::testing::HasSubstr("\"port\": 47823"));
}

TEST(LoadConfig, PrunesKnownPeersAtThirtyDays) {
  TempDir dir;
  // The cutoff is inclusive. 30 × 86,400,000 = 2,592,000,000 ms, so a lastSeen of kNow −
  // 2,592,000,000 is kept and one millisecond earlier is dropped.
  std::string text = R"({"deviceId":"abc","deviceName":"desk","port":1,"knownPeers":[)"
                     R"({"id":"old","addr":"10.0.0.1:1","lastSeen":)" + std::to_string(kNow - 30 * kDay - 1) + "},"
                     R"({"id":"edge","addr":"10.0.0.2:1","lastSeen":)" + std::to_string(kNow - 30 * kDay) + "}]}";
  put(dir / "config.json", text);
  auto r = loadConfigAt(dir / "config.json", kNow);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->config.KnownPeers.size(), 1u);
  EXPECT_EQ(r->config.KnownPeers[0].ID, "edge");
  // Pruning counts as a change, so the file is rewritten without the dropped entry.
  EXPECT_THAT(slurp(dir / "config.json"), ::testing::Not(::testing::HasSubstr("\"old\"")));
}

TEST(LoadConfig, BadFilesFailAndStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
    const char* wantInError;
  } cases[] = {
      {"not JSON", "{\"deviceId\": ", "parse error"},
      {"wrong type", R"({"port":"47823"})", "\"port\""},
      {"not an object", "[1,2]", "cannot unmarshal array"},
      {"fraction for an integer", R"({"port":1.5})", "\"port\""},
      {"deep nesting", std::string(100, '[') + std::string(100, ']'), "nesting too deep"},
  };
  // One hundred opening brackets then one hundred closing ones form well-formed JSON, so that case
  // fails only on depth, and "[1,2]" parses but is not an object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "config.json", c.text);
    auto r = loadConfigAt(dir / "config.json", kNow);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr(c.wantInError));
    // The file must be byte-for-byte what was written, so a failed load never replaces it with
    // defaults.
    EXPECT_EQ(slurp(dir / "config.json"), c.text);
  }
}

TEST(LoadConfig, UnreadableFileIsAnErrorNotAFreshStart) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.json");  // reading a folder fails
  auto r = loadConfigAt(dir / "config.json", kNow);
  ASSERT_FALSE(r);
  // The folder is still there: an unreadable path is reported as an error and is never replaced by
  // a fresh default file.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
}

TEST(ConfigFile, FieldOrderOmissionAndHtmlEscapes) {
  Config c;
  c.DeviceID = "0123456789abcdef";
  c.DeviceName = "<Kid's PC & more>";
  c.Secret = "пароль с пробелом";
  c.Port = 47823;
  c.Enabled = true;
  c.ManualPeers = {"192.168.1.5:47823"};
  c.ManualPeersSet = true;
  c.KnownPeers = {{.ID = "", .Name = "", .Addr = "10.0.0.9:47823", .LastSeen = 5}};
  c.KnownPeersSet = true;
  c.NoImages = true;
  c.MaxFileMB = 100;
  c.SeenDevices = {{.ID = "aa", .Name = "Phone", .Platform = "ios", .Seen = 7}};
  c.LoopbackOnly = true;  // never stored
  c.BeaconPort = 9;
  const std::string want = R"({
  "deviceId": "0123456789abcdef",
  "deviceName": "\u003cKid's PC \u0026 more\u003e",
  "secret": "пароль с пробелом",
  "port": 47823,
  "enabled": true,
  "manualPeers": [
    "192.168.1.5:47823"
  ],
  "knownPeers": [
    {
      "addr": "10.0.0.9:47823",
      "lastSeen": 5
    }
  ],
  "noImages": true,
  "maxFileMB": 100,
  "seenDevices": [
    {
      "id": "aa",
      "name": "Phone",
      "platform": "ios",
      "seen": 7
    }
  ]
})";
  EXPECT_EQ(configJson(c), want);

  // Parsing the expected text and writing it again must give identical text, so escapes, omitted
  // fields and key order all round-trip.
  auto back = parseConfig(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->DeviceName, c.DeviceName);
  EXPECT_EQ(back->Secret, c.Secret);
  EXPECT_EQ(back->KnownPeers, c.KnownPeers);
  EXPECT_EQ(back->SeenDevices, c.SeenDevices);
  EXPECT_FALSE(back->LoopbackOnly);
  EXPECT_EQ(configJson(*back), want);
}

TEST(ConfigFile, EmptyListsStayEmptyNotNull) {
  // An unknown key holding an object is ignored, and empty arrays come back as [] rather than the
  // null an unset list gets.
  auto c = parseConfig(R"({"manualPeers":[],"knownPeers":[],"unknown":{"x":1}})");
  ASSERT_TRUE(c);
  EXPECT_THAT(configJson(*c), ::testing::HasSubstr("\"manualPeers\": [],\n  \"knownPeers\": []"));
}

TEST(RememberPeer, MatchingAndRefreshRules) {
  // Refreshing only the time is skipped for up to one hour. 1000 + 3,600,000 returns false and
  // keeps LastSeen at 1000, while 1000 + 3,600,001 replaces the entry.
  const KnownPeer base{.ID = "id1", .Name = "desk", .Addr = "10.0.0.1:47823", .LastSeen = 1000};
  struct Case {
    const char* name;
    KnownPeer p;
    bool changed;
    KnownPeer wantFirst;
  } cases[] = {
      {"same within the hour keeps the old time", {"id1", "desk", "10.0.0.1:47823", 1000 + 3600000}, false, base},
      {"one millisecond later replaces", {"id1", "desk", "10.0.0.1:47823", 1000 + 3600001}, true,
       {"id1", "desk", "10.0.0.1:47823", 1000 + 3600001}},
      {"new name replaces", {"id1", "laptop", "10.0.0.1:47823", 1001}, true, {"id1", "laptop", "10.0.0.1:47823", 1001}},
      {"same ID at a new address replaces", {"id1", "desk", "10.0.0.7:47823", 1001}, true,
       {"id1", "desk", "10.0.0.7:47823", 1001}},
      {"empty ID at the same address clears the ID", {"", "", "10.0.0.1:47823", 1001}, true,
       {"", "", "10.0.0.1:47823", 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.KnownPeers = {base, {.ID = "id2", .Name = "x", .Addr = "10.0.0.2:47823", .LastSeen = 1}};
    EXPECT_EQ(cfg.RememberPeer(c.p), c.changed);
    ASSERT_EQ(cfg.KnownPeers.size(), 2u);
    // A peer matches by ID (the new-address case) or by address (the empty-ID case), and the
    // stored entry takes every field of the new one, so an empty ID clears the stored ID.
    EXPECT_EQ(cfg.KnownPeers[0], c.wantFirst);
  }

  Config cfg;
  EXPECT_TRUE(cfg.RememberPeer(base));
  EXPECT_TRUE(cfg.RememberPeer({.ID = "id3", .Name = "", .Addr = "10.0.0.3:1", .LastSeen = 2}));
  ASSERT_EQ(cfg.KnownPeers.size(), 2u);
  EXPECT_EQ(cfg.KnownPeers[1].ID, "id3");  // new addresses go to the end
}

TEST(ConfigDir, TandemlyHomeUsedUnchangedAndCreatedOwnerOnly) {
  TempDir dir;
  auto home = dir / "nested/home";
  // TANDEMLY_HOME is used as given, with no subfolder added, and missing parents are created; the
  // folder gets mode 0700.
  testing::ScopedEnv env("TANDEMLY_HOME", home.c_str());
  auto d = ConfigDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, home);
  EXPECT_EQ(mode(home), 0700u);
  EXPECT_EQ(configPath().value(), home / "config.json");
}

TEST(ConfigDir, XdgConfigHomeThenHome) {
  TempDir dir;
  // An empty TANDEMLY_HOME is treated as unset, so the lookup falls through to XDG_CONFIG_HOME and
  // then to HOME/.config.
  testing::ScopedEnv noHome("TANDEMLY_HOME", "");
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
    EXPECT_EQ(ConfigDir().value(), dir / "xdg" / "Tandemly");
  }
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  testing::ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(ConfigDir().value(), dir / ".config" / "Tandemly");
}

TEST(ConfigDir, UncreatableFolderNamesThePath) {
  TempDir dir;
  // A regular file where a parent folder should be makes creation fail, and the error text names
  // that file's path.
  put(dir / "file", "x");
  testing::ScopedEnv env("TANDEMLY_HOME", (dir / "file" / "sub").c_str());
  auto d = ConfigDir();
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().text(), ::testing::HasSubstr((dir / "file").string()));
}

}  // namespace
}  // namespace tandemly
