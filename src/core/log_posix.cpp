// POSIX side of the logger: file descriptors, local time, crash reports.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/log.h"

namespace tandemly {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Status FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> stderrWriter() { return std::make_shared<FdWriter>(STDERR_FILENO, false); }

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (utcOffsetSeconds) *utcOffsetSeconds = tm.tm_gmtoff;
  return tm;
}

namespace {

std::atomic<int> crashFd{-1};

void writeBoth(const char* s, size_t n) {
  int fd = crashFd.load();
  if (fd >= 0) (void)!::write(fd, s, n);
  (void)!::write(STDERR_FILENO, s, n);
}

void writeBacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  int fd = crashFd.load();
  if (fd >= 0) backtrace_symbols_fd(frames, n, fd);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

extern "C" void onFatalSignal(int sig) {
  const char* name = strsignal(sig);
  writeBoth("fatal error: signal ", 20);
  writeBoth(name, std::strlen(name));
  writeBoth("\n", 1);
  writeBacktrace();
  // Restore the default action and re-raise, so the process dies as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  std::string text = "fatal error: terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += " after an exception: ";
      text += ex.what();
    } catch (...) {
      text += " after an unknown exception";
    }
  }
  text += '\n';
  writeBoth(text.data(), text.size());
  writeBacktrace();
  std::abort();
}

}  // namespace

void directCrashReports(int fd) {
  crashFd.store(fd);
  void* warmUp[1];
  backtrace(warmUp, 1);  // loads libgcc now, not inside a signal handler
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tandemly
