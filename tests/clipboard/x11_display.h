#pragma once
// A private X server for one test (Xvfb on a display number it picks itself)
// and the command-line clipboard programs run against it. No GoogleTest
// here: the clipboard benchmark uses it too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

extern char** environ;

namespace tandemly::testing {

namespace x11detail {

// The environment of a child: ours with DISPLAY replaced (built before fork,
// since the child may only exec).
inline std::vector<std::string> childEnv(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  env.push_back("DISPLAY=" + display);
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace x11detail

class Xvfb {
 public:
  // Starts Xvfb listening on a Unix socket only; fails with the reason when
  // it cannot start or does not report its display within 10 seconds.
  static Result<std::unique_ptr<Xvfb>> Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe"));
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    auto argv = x11detail::pointers(args);
    pid_t pid = ::fork();
    if (pid < 0) return fail(Error::fromErrno("fork"));
    if (pid == 0) {
      ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::setpgid(0, 0);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::unique_ptr<Xvfb> x(new Xvfb(pid));
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (number.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return fail("Xvfb did not start (is the xvfb package installed?)");
    number.resize(number.find('\n'));
    x->display_ = ":" + number;
    return x;
  }

  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

struct PeerRun {
  int exitCode = -1;  // -1: killed at the time limit
  std::string out;
};

// Runs a program with DISPLAY set, feeding it input and, when capture is
// set, collecting what it prints until it exits. Without capture its output
// goes nowhere: programs that stay in the background to serve a selection
// (xclip -i, xsel -i) would otherwise hold the pipe open.
inline PeerRun runPeer(const std::string& display, std::vector<std::string> args, const std::string& input = {},
                       bool capture = true, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ::signal(SIGPIPE, SIG_IGN);
  auto env = x11detail::childEnv(display);
  auto envp = x11detail::pointers(env);
  auto argv = x11detail::pointers(args);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(in[0], 0);
    ::dup2(capture ? out[1] : null, 1);
    ::dup2(null, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  PeerRun run;
  size_t written = 0;
  int inFd = in[1], outFd = out[0];
  if (input.empty()) ::close(inFd), inFd = -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (inFd >= 0 || outFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}};
    if (::poll(p, 2, int(left.count())) <= 0) continue;
    if (inFd >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, std::min<size_t>(input.size() - written, 65536));
      if (n > 0) written += size_t(n);
      if (n <= 0 || written == input.size()) ::close(inFd), inFd = -1;
    }
    if (outFd >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      char buf[65536];
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n > 0) run.out.append(buf, size_t(n));
      else ::close(outFd), outFd = -1;
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Puts data on CLIPBOARD with xclip as target; returns once xclip took it
// in the background (or failed).
inline bool xclipCopy(const std::string& display, const std::string& data, const std::string& target = "UTF8_STRING") {
  return runPeer(display, {"xclip", "-selection", "clipboard", "-t", target, "-i"}, data, false).exitCode == 0;
}

// What xclip pastes from CLIPBOARD as target; none when the paste failed.
inline std::optional<std::string> xclipPaste(const std::string& display, const std::string& target = "UTF8_STRING",
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto run = runPeer(display, {"xclip", "-selection", "clipboard", "-t", target, "-o"}, {}, true, limit);
  if (run.exitCode != 0) return std::nullopt;
  return run.out;
}

}  // namespace tandemly::testing
