// The built program as a user meets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "clipboard/x11_display.h"
#include "core/files.h"
#include "shell/entry.h"
#include "shell/single_instance.h"
#include "support/ports.h"
#include "support/spawn.h"
#include "support/temp_dir.h"


namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Run {
  int status;
  std::string out;
};

std::string program() { return std::string(TANDEMLY_BINARY_DIR) + "/tandemly"; }

// Runs the program to its end with TANDEMLY_HOME=home and no X display
// (its single-instance socket then lives in home too);
// collects standard output and error together.
Run runProgram(const std::filesystem::path& home, const std::string& args) {
  std::string cmd = "env -u DISPLAY -u XDG_RUNTIME_DIR TANDEMLY_HOME='" + home.string() + "' timeout -k 5 60 '" + program() + "' " + args + " 2>&1";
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

// The program running in the background, its output going to a file.
class Running {
 public:
  // display: the DISPLAY to give it; none runs it without one.
  Running(const std::filesystem::path& home, std::optional<std::string> display = std::nullopt,
          std::vector<std::string> extra = {})
      : out_(home / ("out-" + std::to_string(++count_) + ".txt")) {
    // Loopback only on these machines, with a beacon port of its own.
    std::vector<std::string> args = {program(), "--headless", "--loopback-only", "--beacon-port",
                                     std::to_string(testing::freeUdpPort())};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::spawnWithOutput(std::move(args), out_,
                                    {"TANDEMLY_HOME=" + home.string(), "XDG_RUNTIME_DIR",
                                     display ? "DISPLAY=" + *display : "DISPLAY"});
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::string output() const { return readFile(out_).value_or(""); }
  // Waits until the output holds text n times; false when the time is up.
  bool awaitOutput(std::string_view text, int n = 1) const {
    for (int i = 0; i < 1500; ++i) {
      std::string out = output();
      int found = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
      if (found >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool awaitPage() const { return awaitOutput("#token="); }
  // SIGTERM, then the exit status (-1: it did not exit normally).
  int terminate() {
    if (pid_ <= 0) return -1;  // never started: nothing to signal
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// A group key and a free port, so the engine runs too.
void writeGroupConfig(const std::filesystem::path& home) {
  ASSERT_TRUE(writeFileOwnerOnly(home / "config.json",
                                 R"({"deviceId":"00112233445566aa","deviceName":"test","secret":"k","port":)" +
                                     std::to_string(testing::freeTcpPort()) + R"(,"enabled":true})"));
}

TEST(Program, RunsWithAClipboardUntilTerminated) {
  auto x = testing::Xvfb::Start();
  if (!x) GTEST_SKIP() << x.error().text();
  TempDir dir;
  writeGroupConfig(dir.path());
  Running p(dir.path(), (*x)->display());
  ASSERT_TRUE(p.awaitPage()) << p.output();
  EXPECT_THAT(p.output(), ::testing::ContainsRegex("open http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{32}"));
  auto ui = readFile(dir / "ui.json");
  ASSERT_TRUE(ui);
  EXPECT_THAT(*ui, ::testing::MatchesRegex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{32}"\})"));
  EXPECT_EQ(p.terminate(), 0);
  auto log = readFile(dir / "tandemly.log").value_or("");
  EXPECT_THAT(log, ::testing::HasSubstr("msg=stopping"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("hub")));
}

// A display number nobody serves here.
std::string unreachableDisplay() {
  for (int n = 4321;; ++n)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
}

TEST(Program, WithoutAReachableDisplayItRunsAsAHub) {
  const struct {
    const char* what;
    std::optional<std::string> display;
  } cases[] = {{"no DISPLAY", std::nullopt}, {"DISPLAY without a server", unreachableDisplay()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeGroupConfig(dir.path());
    Running p(dir.path(), c.display);
    ASSERT_TRUE(p.awaitPage()) << p.output();
    auto log = readFile(dir / "tandemly.log").value_or("");
    EXPECT_THAT(log, ::testing::HasSubstr("level=INFO msg=\"running as a hub without a clipboard\" err="));
    EXPECT_THAT(log, ::testing::StartsWith("\n--- "));
    EXPECT_THAT(log, ::testing::HasSubstr("level=INFO msg=\"tandemly started\""));
    EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_THAT(readFile(dir / "tandemly.log").value_or(""), ::testing::HasSubstr("msg=stopping"));
  }
}

TEST(Program, ASecondStartWithTheSameHomeHandsOverAndEnds) {
  TempDir dir;
  Running first(dir.path());
  ASSERT_TRUE(first.awaitPage()) << first.output();

  auto second = runProgram(dir.path(), "--headless --loopback-only");
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_THAT(second.out, ::testing::HasSubstr("Tandemly is already running"));
  EXPECT_THAT(second.out, ::testing::ContainsRegex("http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{32}"));
  // The first heard of it and pointed at its page again.
  EXPECT_TRUE(first.awaitOutput("open http://", 2)) << first.output();
  auto log = readFile(dir / "tandemly.log").value_or("");
  EXPECT_THAT(log, ::testing::HasSubstr("msg=\"second launch\""));
  EXPECT_THAT(log, ::testing::HasSubstr("msg=\"handed over to the running instance\""));
  // Exactly one instance started its service.
  size_t started = 0;
  for (size_t at = log.find("msg=\"tandemly started\""); at != std::string::npos; at = log.find("msg=\"tandemly started\"", at + 1)) ++started;
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(first.terminate(), 0);
}

TEST(Program, ADifferentHomeRunsSideBySide) {
  TempDir one, two;
  Running a(one.path());
  ASSERT_TRUE(a.awaitPage()) << a.output();
  Running b(two.path());
  ASSERT_TRUE(b.awaitPage()) << b.output();
  EXPECT_EQ(a.terminate(), 0);
  EXPECT_EQ(b.terminate(), 0);
}

TEST(Program, AStaleSocketDoesNotBlockAStart) {
  TempDir dir;
  std::string path;
  {
    // The program runs without XDG_RUNTIME_DIR: its socket is in the home folder.
    testing::ScopedEnv home("TANDEMLY_HOME", dir.path().c_str());
    testing::ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
    auto where = singleInstanceAddress(singleInstanceId(dir.path().c_str()));
    ASSERT_TRUE(where) << where.error().text();
    path = *where;
  }
  // Left by an instance that was killed: a socket file with no listener.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A deep test folder is reached through its descriptor, as the program does.
  int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  std::string name = "/proc/self/fd/" + std::to_string(folder) + "/" + std::filesystem::path(path).filename().string();
  ASSERT_LT(name.size(), sizeof a.sun_path);
  std::copy(name.begin(), name.end(), a.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
  ::close(folder);
  ASSERT_TRUE(std::filesystem::is_socket(path)) << path;

  Running p(dir.path());
  ASSERT_TRUE(p.awaitPage()) << p.output();
  EXPECT_THAT(readFile(dir / "tandemly.log").value_or(""), ::testing::Not(::testing::HasSubstr("single instance")));
  // And it answers on that path now.
  auto second = runProgram(dir.path(), "--headless --loopback-only");
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(p.terminate(), 0);
}

}  // namespace
}  // namespace tandemly
