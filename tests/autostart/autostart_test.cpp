/*
 * Tests the Linux autostart against a desktop file in a temporary directory. Each test builds an
 * Autostart over platformLoginEntryStore rooted at dir/autostart with a chosen program path, then
 * calls Set, IsOn, Refresh and expectedCommand and checks what is on disk. Set(true) writes a
 * Desktop Entry whose Exec quotes the path and appends --hidden, and Set(false) deletes the file.
 * Refresh rewrites an entry that is on and names another command, and leaves an absent or
 * switched-off entry as it is. The last test checks that executable() reports the running test
 * binary as an absolute path.
 */
#include "autostart/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using testing::TempDir;

class LinuxAutostart : public ::testing::Test {
 protected:
  // Every Autostart made here shares the same directory, so two instances with different program
  // paths read and write one desktop file, which the moved-program test relies on.
  Autostart make(const std::string& exe) { return Autostart(platformLoginEntryStore(dir / "autostart"), exe); }
  std::filesystem::path file() const { return dir / "autostart" / "tandemly.desktop"; }
  // A missing file reads as the empty string, so the substring checks fail instead of throwing.
  std::string text() const { return readFile(file()).value_or(""); }
  TempDir dir;
};

TEST_F(LinuxAutostart, NoEntryMeansOffAndOffSucceeds) {
  auto a = make("/opt/Tandemly/tandemly");
  EXPECT_EQ(a.IsOn().value(), false);
  EXPECT_TRUE(a.Set(false));
  EXPECT_TRUE(a.Refresh());  // an absent entry stays absent
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LinuxAutostart, OnWritesADesktopEntryWithTheQuotedPathAndHidden) {
  auto a = make("/opt/My Apps/tandemly");
  ASSERT_TRUE(a.Set(true));
  EXPECT_EQ(a.IsOn().value(), true);
  EXPECT_THAT(text(), ::testing::HasSubstr("[Desktop Entry]\nType=Application\nName=Tandemly\n"));
  EXPECT_THAT(text(), ::testing::HasSubstr("\nExec=\"/opt/My Apps/tandemly\" --hidden\n"));
  EXPECT_THAT(text(), ::testing::HasSubstr("\nIcon=tandemly\n"));
  EXPECT_EQ(a.expectedCommand().value(), "\"/opt/My Apps/tandemly\" --hidden");
  ASSERT_TRUE(a.Set(false));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LinuxAutostart, PathsWithExecSpecialCharactersRoundTrip) {
  auto a = make(R"(/home/u/50% "odd" $dir\x/tandemly)");
  ASSERT_TRUE(a.Set(true));
  // Exec quoting escapes the quote, dollar and backslash and doubles the percent, and then the
  // file's own string escaping doubles every backslash. So the single backslash before x ends up
  // as four, and each quote ends up as two backslashes and a quote.
  EXPECT_THAT(text(), ::testing::HasSubstr(R"(Exec="/home/u/50%% \\"odd\\" \\$dir\\\\x/tandemly" --hidden)"));
  // Reading it back gives the same command, so a refresh leaves it alone.
  auto before = text();
  // Refresh parses the Exec back, finds the same command it would write, and so leaves the bytes
  // unchanged.
  EXPECT_TRUE(a.Refresh());
  EXPECT_EQ(text(), before);
  EXPECT_EQ(a.IsOn().value(), true);
}

TEST_F(LinuxAutostart, RefreshRepairsAMovedProgram) {
  // The temporary instance writes the entry for the old path, and a second instance that knows
  // only the new path repairs it on Refresh.
  ASSERT_TRUE(make("/old/place/tandemly").Set(true));
  auto moved = make("/new/place/tandemly");
  ASSERT_TRUE(moved.Refresh());
  EXPECT_THAT(text(), ::testing::HasSubstr("Exec=\"/new/place/tandemly\" --hidden"));
}

TEST_F(LinuxAutostart, EntriesOfOtherProgramsAndSwitchedOffEntries) {
  struct Case {
    const char* name;
    const char* content;
    bool on;
  } cases[] = {
      {"another program counts as on", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", true},
      {"empty Exec is off", "[Desktop Entry]\nExec=\n", false},
      {"Hidden=true is off", "[Desktop Entry]\nExec=/usr/bin/tandemly\nHidden=true\n", false},
      {"GNOME switch off is off", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"Exec of another group is ignored", "[Desktop Action x]\nExec=/x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case runs before the directory exists, and each later case overwrites the previous
    // file.
    std::filesystem::create_directories(dir / "autostart");
    ASSERT_TRUE(writeFileOwnerOnly(file(), c.content));
    auto a = make("/opt/tandemly");
    EXPECT_EQ(a.IsOn().value(), c.on);
    ASSERT_TRUE(a.Refresh());
    // A refresh rewrites an entry that is on and names another command, and
    // leaves an entry that is off untouched.
    if (c.on) EXPECT_THAT(text(), ::testing::HasSubstr("Exec=\"/opt/tandemly\" --hidden"));
    else EXPECT_EQ(text(), c.content);
  }
}

// The test binary's own name and absolute path are what executable() must return here.
TEST(Executable, IsTheRunningTestProgram) {
  auto exe = executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "autostart_tests");
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace tandemly
