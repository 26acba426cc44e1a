#include <csignal>
#include <mutex>

namespace tandemly {

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// peer is gone; the failed write is reported as an error instead.
void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tandemly
