// The built program as a user meets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using testing::TempDir;

struct Run {
  int status;
  std::string out;
};

// Runs the program with TANDEMLY_HOME=home and the given arguments;
// collects standard output and error together.
Run runProgram(const std::filesystem::path& home, const std::string& args) {
  std::string cmd = "TANDEMLY_HOME='" + home.string() + "' '" + std::string(TANDEMLY_BINARY_DIR) + "/tandemly' " + args + " 2>&1";
  Run r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Program, FirstStartCreatesConfigurationAndLog) {
  TempDir dir;
  auto r = runProgram(dir.path(), "--loopback-only");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr((dir / "config.json").string()));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
  auto log = readFile(dir / "tandemly.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::StartsWith("\n--- "));
  EXPECT_THAT(*log, ::testing::HasSubstr("level=INFO msg=\"tandemly started\""));
}

TEST(Program, BrokenConfigurationStopsWithStatusOneAndIsKept) {
  TempDir dir;
  ASSERT_TRUE(writeFileOwnerOnly(dir / "config.json", "{broken"));
  auto r = runProgram(dir.path(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr("load config: "));
  EXPECT_EQ(readFile(dir / "config.json").value(), "{broken");
}

TEST(Program, VersionHelpAndBadOptions) {
  TempDir dir;
  auto v = runProgram(dir.path(), "--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, ::testing::MatchesRegex("tandemly [0-9.]+\n"));
  auto h = runProgram(dir.path(), "--help");
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, ::testing::HasSubstr("--hidden"));
  auto bad = runProgram(dir.path(), "--frobnicate");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.out, ::testing::HasSubstr("unknown option: --frobnicate"));
  // Neither asking for help nor a wrong option touches the configuration.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

}  // namespace
}  // namespace tandemly
