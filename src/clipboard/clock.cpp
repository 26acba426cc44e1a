/*
 * Provides the real clock: wall time from system_clock, deadlines from steady_clock, and
 * condition-variable waits that also end when stop is requested.
 */
#include "clipboard/clock.h"

namespace tandemly {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  Instant Monotonic() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                 Instant deadline, const std::function<bool()>& ready) override {
    // Instant::max() means no deadline, so the untimed wait is used.
    if (deadline == Instant::max()) return cv.wait(lock, stop, ready);
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() { return std::make_shared<SystemClock>(); }

}  // namespace tandemly
