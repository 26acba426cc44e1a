/*
 * Checks the shell entry helpers without starting the program: reading the version out of the
 * build configuration, deriving the single-instance identifier, spotting the hidden flag, parsing
 * options with their exact error texts, and opening the log with size-based rotation. The LogFile
 * fixture gives each test its own temporary folder. Its open helper opens the log, writes one line
 * and returns the whole file for inspection.
 */
#include "shell/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "shell/version.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using testing::TempDir;

// A match needs blank characters before the key, newlines included, so a key that opens the text
// fails while one after an empty line passes. The value must be double-quoted, non-empty and
// closed; otherwise "dev" comes back.
TEST(Version, PatternOfTheBuildConfiguration) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"indented double-quoted line", "version: '3'\ninfo:\n  version: \"0.8.0\"\n", "0.8.0"},
      {"blanks after the colon optional", "x:\n\tversion:\"1.2\"", "1.2"},
      {"top-level single quotes do not match", "version: '3'\n", "dev"},
      {"top-level double quotes do not match", "version: \"3\"\n", "dev"},
      {"commented line does not match", "info:\n  # version: \"9.9\"\n", "dev"},
      {"empty value does not match", "info:\n  version: \"\"\n", "dev"},
      {"the first match wins", "a:\n  version: \"1\"\nb:\n  version: \"2\"\n", "1"},
      {"blanks may span an empty line", "a: 1\n\nversion: \"4\"\n", "4"},
      {"unterminated quote", "a:\n  version: \"5", "dev"},
      {"nothing at all", "", "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versionFromBuildConfig(c.text), c.want);
  }
}

TEST(Version, ComesFromTheEmbeddedProjectFile) {
  // The built-in version must equal what the project file yields and differ from the fallback,
  // which proves the file holds a version line.
  auto text = readFile(std::filesystem::path(TANDEMLY_SOURCE_DIR) / "project.yml");
  ASSERT_TRUE(text);
  EXPECT_EQ(AppVersion(), versionFromBuildConfig(*text));
  EXPECT_NE(AppVersion(), "dev");
}

TEST(SingleInstance, IdentifierFollowsTandemlyHome) {
  // A null or empty home leaves the bare identifier. Any other home appends each of its bytes as
  // two lowercase hex digits, so the four bytes of "C:\\x" give eight digits.
  EXPECT_EQ(singleInstanceId(nullptr), "com.tandemly.app");
  EXPECT_EQ(singleInstanceId(""), "com.tandemly.app");
  EXPECT_EQ(singleInstanceId("C:\\x"), "com.tandemly.app.433a5c78");
  EXPECT_EQ(singleInstanceId("ж"), "com.tandemly.app.d0b6");  // bytes, not characters
}

TEST(HiddenFlag, ExactArgumentAnywhere) {
  using V = std::vector<std::string>;
  // Only an exact "--hidden" counts, and it may sit anywhere in the list.
  EXPECT_TRUE(hasHiddenFlag(V{"--hidden"}));
  EXPECT_TRUE(hasHiddenFlag(V{"--loopback-only", "--hidden"}));
  EXPECT_FALSE(hasHiddenFlag(V{"--hiddenx"}));
  EXPECT_FALSE(hasHiddenFlag(V{"--Hidden"}));
  EXPECT_FALSE(hasHiddenFlag(V{"-hidden"}));
  EXPECT_FALSE(hasHiddenFlag(V{}));
}

TEST(Options, ValuesAndErrors) {
  using V = std::vector<std::string>;
  // Values are taken both from the next argument and after '='; repeated targets are collected in
  // order.
  auto o = parseOptions(V{"--loopback-only", "--beacon-port", "5000", "--beacon-target=127.0.0.1:5001",
                          "--beacon-target", "127.0.0.2:5002", "--hidden"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->loopbackOnly);
  EXPECT_TRUE(o->hidden);
  EXPECT_EQ(o->beaconPort, 5000);
  EXPECT_EQ(o->beaconTargets, (V{"127.0.0.1:5001", "127.0.0.2:5002"}));

  struct Case {
    V args;
    const char* want;
  } bad[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"--beacon-port"}, "--beacon-port: missing value"},
      {{"--beacon-port", "70000"}, "--beacon-port: not a port number: 70000"},
      {{"--beacon-port=12x"}, "--beacon-port: not a port number: 12x"},
      {{"--beacon-target", "nohost"}, "--beacon-target: want HOST:PORT, got nohost"},
      {{"--hidden=1"}, "--hidden takes no value"},
  };
  // Each list must fail, and the error text is compared in full.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.want);
    auto r = parseOptions(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

class LogFile : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return dir / "tandemly.log"; }
  std::filesystem::path old() const { return dir / "tandemly.log.old"; }
  void writeSized(const std::filesystem::path& p, size_t n) { ASSERT_TRUE(writeFileOwnerOnly(p, std::string(n, 'x'))); }
  // Uses pid 4242 so the start header can be matched, and returns an empty string when the log
  // cannot be read.
  std::string open() {
    auto w = openLogFile(dir.path(), std::chrono::system_clock::now(), 4242);
    EXPECT_TRUE(w);
    if (w) EXPECT_TRUE((*w)->write("line\n"));
    return readFile(log()).value_or("");
  }
  TempDir dir;
};

TEST_F(LogFile, ExactlyOneMebibyteStaysAndIsAppendedTo) {
  // 1048576 bytes is the largest size kept: nothing is moved aside, and the header and line are
  // appended right after the old content.
  writeSized(log(), 1048576);
  std::string text = open();
  EXPECT_FALSE(std::filesystem::exists(old()));
  EXPECT_GT(text.size(), 1048576u);
  EXPECT_THAT(text.substr(1048576), ::testing::MatchesRegex("\n--- [-0-9T:+Z]+ start, pid 4242\nline\n"));
}

TEST_F(LogFile, OneByteMoreIsMovedAsideReplacingAnOlderGeneration) {
  writeSized(old(), 10);
  // One byte over the limit moves the log to the .old name, overwriting the 10-byte older file,
  // and starts a fresh owner-only log at 0600.
  writeSized(log(), 1048577);
  std::string text = open();
  EXPECT_EQ(std::filesystem::file_size(old()), 1048577u);
  EXPECT_THAT(text, ::testing::MatchesRegex("\n--- [-0-9T:+Z]+ start, pid 4242\nline\n"));
  struct stat st {};
  ::stat(log().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, UnopenableFileIsAnError) {
  // A folder in the log's place makes opening fail.
  std::filesystem::create_directory(log());
  EXPECT_FALSE(openLogFile(dir.path(), std::chrono::system_clock::now(), 1));
}

}  // namespace
}  // namespace tandemly
