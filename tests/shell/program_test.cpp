// The built program as a user meets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "clipboard/x11_display.h"
#include "core/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Run {
  int status;
  std::string out;
};

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string program() { return std::string(TANDEMLY_BINARY_DIR) + "/tandemly"; }

// Runs the program to its end with TANDEMLY_HOME=home and no X display;
// collects standard output and error together.
Run runProgram(const std::filesystem::path& home, const std::string& args) {
  std::string cmd = "env -u DISPLAY TANDEMLY_HOME='" + home.string() + "' '" + program() + "' " + args + " 2>&1";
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

TEST(Program, WithoutAClipboardItStopsAfterCreatingItsConfiguration) {
  TempDir dir;
  auto r = runProgram(dir.path(), "--loopback-only");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("clipboard: "));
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

TEST(Program, RunsWithAClipboardUntilTerminated) {
  auto x = testing::Xvfb::Start();
  if (!x) GTEST_SKIP() << x.error().text();
  TempDir dir;
  // A group key, so the engine runs too; loopback only on these machines.
  ASSERT_TRUE(writeFileOwnerOnly(dir / "config.json",
                                 R"({"deviceId":"00112233445566aa","deviceName":"test","secret":"k","port":)" + std::to_string(freePort()) + ","
                                 R"("enabled":true})"));
  std::string home = "TANDEMLY_HOME=" + dir.path().string();
  std::string display = "DISPLAY=" + (*x)->display();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=") && !std::string_view(*e).starts_with("TANDEMLY_HOME="))
      envs.emplace_back(*e);
  envs.push_back(home);
  envs.push_back(display);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = (dir / "out.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string prog = program();
  std::vector<std::string> args = {prog, "--headless", "--loopback-only", "--beacon-port", std::to_string(freePort())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  std::string text;
  for (int i = 0; i < 1500 && text.find("#token=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = readFile(out).value_or("");
  }
  EXPECT_THAT(text, ::testing::ContainsRegex("open http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{32}"));
  auto ui = readFile(dir / "ui.json");
  ASSERT_TRUE(ui);
  EXPECT_THAT(*ui, ::testing::MatchesRegex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{32}"\})"));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(readFile(dir / "tandemly.log").value_or(""), ::testing::HasSubstr("msg=stopping"));
}

}  // namespace
}  // namespace tandemly
