// Windows side of the logger: C runtime file descriptors, local time, crash reports.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/log.h"

namespace tandemly {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) _close(fd_);
}

Status FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
    int n = _write(fd_, bytes.data(), chunk);
    if (n < 0) return fail(Error::fromErrno("write"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> stderrWriter() { return std::make_shared<FdWriter>(2, false); }

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm local{}, utc{};
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
  if (utcOffsetSeconds) {
    utc.tm_isdst = local.tm_isdst;
    *utcOffsetSeconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
  }
  return local;
}

namespace {

std::atomic<int> crashFd{-1};

void writeBoth(const char* s) {
  int fd = crashFd.load();
  auto n = static_cast<unsigned>(std::strlen(s));
  if (fd >= 0) _write(fd, s, n);
  _write(2, s, n);
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "fatal error: exception 0x%08lx\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  writeBoth(buf);
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  writeBoth("fatal error: abort\n");
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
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
  writeBoth(text.c_str());
  std::abort();
}

}  // namespace

void directCrashReports(int fd) {
  crashFd.store(fd);
  std::set_terminate(onTerminate);
  SetUnhandledExceptionFilter(onUnhandled);
  std::signal(SIGABRT, onAbort);
}

}  // namespace tandemly
