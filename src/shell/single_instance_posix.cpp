#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "core/config.h"
#include "core/files.h"
#include "shell/entry.h"
#include "shell/single_instance.h"

namespace tandemly {

namespace {

using namespace std::chrono_literals;

// Time a second launch waits for the first to listen (it may be between
// taking the lock and binding) and then for its answer.
constexpr auto kConnectPatience = 3s;
constexpr int kAnswerTimeoutSeconds = 5;
// Time the first instance gives a caller to send its request.
constexpr int kRequestTimeoutSeconds = 2;
constexpr size_t kMaxLine = 4096;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A socket address for path. Socket paths are short (108 bytes on Linux);
// a longer one is reached through its folder's descriptor under
// /proc/self/fd, which stays open as long as the address is used.
struct UnixAddress {
  sockaddr_un addr{};
  Fd folder;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

Result<UnixAddress> unixAddress(const std::string& path) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string where = path;
  if (where.size() >= sizeof a.addr.sun_path) {
    std::filesystem::path p(path);
    a.folder = Fd(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.folder) return fail(Error::fromErrno("open " + p.parent_path().string()));
    where = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + p.filename().string();
    if (where.size() >= sizeof a.addr.sun_path) return fail("socket name too long: " + path);
  }
  std::copy(where.begin(), where.end(), a.addr.sun_path);
  return a;
}

void setTimeouts(int fd, int seconds) {
  timeval tv{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::fromErrno("peer credentials"));
  return cred.uid;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line without its line break; an error on timeout, end of stream
// before the break, or an over-long line.
Result<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxLine) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read"));
    if (n == 0) return fail("connection closed");
    if (c == '\n') return line;
    line.push_back(c);
  }
  return fail("line too long");
}

class PosixInstanceGuard final : public InstanceGuard {
 public:
  PosixInstanceGuard(Fd lock, Fd listener, std::string path, std::shared_ptr<Logger> log)
      : lock_(std::move(lock)), listener_(std::move(listener)), path_(std::move(path)), log_(std::move(log)) {}

  Status start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe"));
    wakeRead_ = Fd(p[0]);
    wakeWrite_ = Fd(p[1]);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  ~PosixInstanceGuard() override {
    if (thread_.joinable()) {
      char b = 1;
      (void)!::write(wakeWrite_.get(), &b, 1);
      thread_.join();
    }
    listener_.reset();
    // Still ours: nobody else binds while we hold the lock.
    ::unlink(path_.c_str());
  }

  void OnSecondLaunch(ShowHandler handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log_->error("single instance", {{"err", Error::fromErrno("poll")}});
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) answer(conn.get());
    }
  }

  void answer(int fd) {
    setTimeouts(fd, kRequestTimeoutSeconds);
    auto uid = peerUid(fd);
    if (!uid || *uid != ::getuid()) {
      log_->warn("second launch refused", {{"uid", uid ? std::to_string(*uid) : uid.error().text()}});
      return;
    }
    auto request = readLine(fd);
    if (!request || *request + "\n" != kShowRequest) {
      log_->warn("second launch refused", {{"err", request ? "unknown request" : request.error().text()}});
      return;
    }
    log_->info("second launch", {{"request", "show"}});
    std::string page;
    {
      std::lock_guard g(mu_);
      if (handler_) page = handler_();
    }
    (void)writeAll(fd, std::string(kShownAnswer) + page + "\n");
  }

  Fd lock_;  // held for the life of the guard
  Fd listener_;
  const std::string path_;
  const std::shared_ptr<Logger> log_;
  Fd wakeRead_, wakeWrite_;
  std::thread thread_;
  std::mutex mu_;
  ShowHandler handler_;
};

// $XDG_RUNTIME_DIR when it is what it should be: an absolute path to a
// folder of ours that nobody else may enter. Otherwise none, and the
// configuration folder serves.
std::filesystem::path instanceDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || *run != '/') return {};
  struct stat st {};
  if (::stat(run, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return {};
  return run;
}

// The second launch's side: connect, check who listens, ask, read the answer.
Result<std::string> askFirstInstance(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return fail(addr.error());
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  Fd conn;
  for (;;) {
    conn = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) return fail(Error::fromErrno("socket"));
    if (::connect(conn.get(), addr->get(), sizeof addr->addr) == 0) break;
    int err = errno;
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline)
      return fail(Error::system("connect " + path, std::error_code(err, std::generic_category())));
    std::this_thread::sleep_for(50ms);
  }
  // Only the user's own instance may be told anything (and tell its page).
  auto uid = peerUid(conn.get());
  if (!uid) return fail(uid.error());
  if (*uid != ::getuid()) return fail("it runs as another user (uid " + std::to_string(*uid) + ")");
  setTimeouts(conn.get(), kAnswerTimeoutSeconds);
  if (auto st = writeAll(conn.get(), kShowRequest); !st) return fail(st.error());
  auto line = readLine(conn.get());
  if (!line) return failWrap("no answer", line.error());
  if (!line->starts_with(kShownAnswer)) return fail("unexpected answer");
  return line->substr(kShownAnswer.size());
}

}  // namespace

Result<std::string> singleInstanceAddress(const std::string& id) {
  std::filesystem::path dir = instanceDir();
  if (dir.empty()) {
    auto config = ConfigDir();
    if (!config) return fail(config.error());
    dir = *config;
  }
  // The name fits the socket address with its folder when it can, else
  // with the descriptor form of unixAddress ("/proc/self/fd/N/").
  const size_t room = sizeof(sockaddr_un{}.sun_path) - 1 - 5;  // less ".sock"
  const size_t used = dir.string().size() + 1;
  const size_t hashed = kInstanceId.size() + 1 + 32;
  const size_t viaFolder = room - std::string_view("/proc/self/fd/2147483647/").size();
  const size_t nameMax = used + hashed <= room ? room - used : viaFolder;
  return (dir / (instanceFileName(id, nameMax) + ".sock")).string();
}

namespace {

// The first instance's channel: lock, then a listening socket.
Result<std::unique_ptr<PosixInstanceGuard>> listenAsFirst(Fd lock, const std::string& path,
                                                          std::shared_ptr<Logger> log) {
  // Ours now: whatever socket file is there was left by an instance that ended.
  ::unlink(path.c_str());
  auto addr = unixAddress(path);
  if (!addr) return fail(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(Error::fromErrno("socket"));
  if (::bind(listener.get(), addr->get(), sizeof addr->addr) != 0)
    return fail(Error::fromErrno("bind " + path));
  ::chmod(path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) {
    Error err = Error::fromErrno("listen " + path);
    ::unlink(path.c_str());
    return fail(err);
  }
  auto guard = std::make_unique<PosixInstanceGuard>(std::move(lock), std::move(listener), path, std::move(log));
  if (auto st = guard->start(); !st) return fail(st.error());
  return guard;
}

}  // namespace

Result<InstanceClaim> ClaimSingleInstance(const std::string& id, std::shared_ptr<Logger> log) {
  auto unguarded = [&](const Error& err) -> Result<InstanceClaim> {
    log->warn("single instance", {{"err", err}});
    return InstanceClaim{};
  };
  auto where = singleInstanceAddress(id);
  if (!where) return unguarded(where.error());
  const std::string path = *where;
  const std::string lockPath = path.substr(0, path.size() - 5) + ".lock";

  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return unguarded(Error::fromErrno("open " + lockPath));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unguarded(Error::fromErrno("lock " + lockPath));
    auto page = askFirstInstance(path);
    if (!page) return failWrap("another instance runs but did not answer", page.error());
    return InstanceClaim{.guard = nullptr, .handedOver = true, .firstPage = std::move(*page)};
  }
  auto guard = listenAsFirst(std::move(lock), path, log);
  if (!guard) return unguarded(guard.error());
  return InstanceClaim{.guard = std::move(*guard), .handedOver = false, .firstPage = {}};
}

}  // namespace tandemly
