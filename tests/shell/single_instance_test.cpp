// The single-instance channel within one process: an advisory lock is held
// per open file, so a second claim here meets the first as another process would.
#include "shell/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The channel lives in $XDG_RUNTIME_DIR, here a folder of the test's own,
// short as /run/user/N is, so the tests can bind and connect by path.
class RuntimeDir {
 public:
  // mkdtemp fills in the X's of name and returns it, so path_ copies the text before name goes out
  // of scope. The variable can only be set once the path exists, hence the optional.
  RuntimeDir() {
    char name[] = "/tmp/tdly-XXXXXX";
    path_ = ::mkdtemp(name);  // mode 0700, as the session manager makes it
    env_.emplace("XDG_RUNTIME_DIR", path_.c_str());
  }
  // The destructor body removes the folder before env_ is destroyed and restores XDG_RUNTIME_DIR.
  ~RuntimeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnv> env_;
};

// At most one byte less than sun_path is copied into the zeroed address, so it stays
// NUL-terminated. A path that is too long is reported and cut short.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof a.sun_path);
  std::copy_n(path.begin(), std::min(path.size(), sizeof a.sun_path - 1), a.sun_path);
  return a;
}

// Only Error-level messages reach stderr.
std::shared_ptr<Logger> quietLog() { return std::make_shared<Logger>(stderrWriter(), Level::Error); }

TEST(SingleInstance, ASecondClaimIsHandedToTheFirst) {
  RuntimeDir run;
  // The first claim owns the identity: it holds a guard and was not handed over. The callback it
  // registers answers later claims with the page to show.
  auto first = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->handedOver);
  std::atomic<int> shown{0};
  first->guard->OnSecondLaunch([&] {
    ++shown;
    return std::string("http://127.0.0.1:1234/#token=abc");
  });

  // The second claim gets no guard and reports the hand-over with the page the first returned; the
  // callback ran exactly once.
  auto second = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->guard);
  EXPECT_TRUE(second->handedOver);
  EXPECT_EQ(second->firstPage, "http://127.0.0.1:1234/#token=abc");
  EXPECT_EQ(shown.load(), 1);

  // Before the first has a page to show, the launch is still handed over.
  first->guard->OnSecondLaunch(nullptr);
  // With the callback cleared, a claim still counts as handed over but gets an empty page.
  auto third = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->handedOver);
  EXPECT_EQ(third->firstPage, "");

  // Only the user may use the socket.
  auto path = singleInstanceAddress("com.tandemly.app.test");
  ASSERT_TRUE(path);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, OtherIdentitiesRunSideBySide) {
  RuntimeDir run;
  // Different identities use different sockets, so both claims win a guard.
  auto a = ClaimSingleInstance("com.tandemly.app.61", quietLog());
  auto b = ClaimSingleInstance("com.tandemly.app.62", quietLog());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->guard);
  EXPECT_TRUE(b->guard);
}

TEST(SingleInstance, TheIdentityIsFreeAgainWhenTheFirstEnds) {
  RuntimeDir run;
  {
    auto first = ClaimSingleInstance("com.tandemly.app.test", quietLog());
    ASSERT_TRUE(first && first->guard);
  }
  // The first result was destroyed at the closing brace, which frees the identity for a new guard.
  auto again = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->guard);
}

// Socket paths end at 108 bytes; a deeper folder still holds the channel.
TEST(SingleInstance, AFolderTooDeepForASocketPathStillWorks) {
  TempDir base;
  // A 120-character folder name alone exceeds the 108-byte socket path limit, yet the address
  // keeps this deep folder as its parent.
  auto deep = base.path() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  ScopedEnv env("XDG_RUNTIME_DIR", deep.c_str());
  auto path = singleInstanceAddress("com.tandemly.app.test");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), deep);

  auto first = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(first && first->guard);
  first->guard->OnSecondLaunch([] { return std::string("page"); });
  EXPECT_TRUE(std::filesystem::is_socket(*path));
  auto second = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->handedOver);
  EXPECT_EQ(second->firstPage, "page");
}

TEST(SingleInstance, AStaleSocketDoesNotBlockAStart) {
  RuntimeDir run;
  auto path = singleInstanceAddress("com.tandemly.app.test");
  ASSERT_TRUE(path);
  // What a killed instance leaves behind: a socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = addressOf(*path);
  // Binding and closing without listening leaves a socket file that no one answers on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(*path));

  auto claim = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_TRUE(claim->guard);
  // The hand-over shows that the new claimant now listens on that same path.
  auto second = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->handedOver);
}

TEST(SingleInstance, ACallerOfAnotherUserIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  RuntimeDir run;
  auto first = ClaimSingleInstance("com.tandemly.app.test", quietLog());
  ASSERT_TRUE(first && first->guard);
  std::atomic<int> shown{0};
  first->guard->OnSecondLaunch([&] {
    ++shown;
    return std::string("http://127.0.0.1:1/#token=secret");
  });
  auto path = singleInstanceAddress("com.tandemly.app.test");
  ASSERT_TRUE(path);
  // Open the folder and the socket up, so that only the uid check stands.
  ::chmod(run.path().c_str(), 0777);
  ::chmod(path->c_str(), 0666);

  // The child drops to uid and gid 65534 and reports through its exit status: 10 if it cannot
  // switch, 11 if it cannot connect, 12 if any answer came back, 0 if nothing did.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = addressOf(*path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);  // it may have hung up already
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 12 : 0);  // 12: it answered (and told its page)
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 means the connection was accepted but not served, and the callback must not have run.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown.load(), 0);
}

TEST(SingleInstance, AnUnfitRuntimeFolderGivesWayToTheConfigurationFolder) {
  TempDir home, run;
  ScopedEnv homeEnv("TANDEMLY_HOME", home.path().c_str());
  const struct {
    const char* what;
    std::string runtime;
    mode_t mode;
  } cases[] = {
      {"missing", (run / "gone").string(), 0700},
      {"open to others", run.path().string(), 0755},
      {"relative", "relative/dir", 0700},
  };
  // Each case sets run's mode and points XDG_RUNTIME_DIR at a missing folder, at run opened to
  // others, or at a relative path. Every case falls back to TANDEMLY_HOME.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(run.path().c_str(), c.mode);
    ScopedEnv runEnv("XDG_RUNTIME_DIR", c.runtime.c_str());
    auto path = singleInstanceAddress("com.tandemly.app");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), home.path());
  }
  ::chmod(run.path().c_str(), 0700);
  // Back at 0700, the same folder is accepted.
  ScopedEnv runEnv("XDG_RUNTIME_DIR", run.path().c_str());
  EXPECT_EQ(std::filesystem::path(singleInstanceAddress("com.tandemly.app").value()).parent_path(), run.path());
}

TEST(SingleInstance, LongIdentitiesAreShortenedByTheirHash) {
  // An identifier within the limit is kept as it is. A longer one becomes the prefix plus 32 hex
  // digits, which is 49 characters here against a limit of 60. The result is the same for the same
  // input and different for another.
  EXPECT_EQ(instanceFileName("com.tandemly.app", 100), "com.tandemly.app");
  std::string longId = "com.tandemly.app." + std::string(200, 'a');
  std::string name = instanceFileName(longId, 60);
  EXPECT_THAT(name, ::testing::MatchesRegex("com\\.tandemly\\.app\\.[0-9a-f]{32}"));
  EXPECT_NE(name, instanceFileName(longId + "b", 60));
  EXPECT_EQ(name, instanceFileName(longId, 60));
}

}  // namespace
}  // namespace tandemly
