#pragma once
// Time as the clipboard watcher sees it. Injected so that tests run the
// settle and echo rules on a fake clock instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tandemly {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall time, for values stored as Unix milliseconds.
  virtual WallTime Now() const = 0;
  // Monotonic time, for deadlines and windows.
  virtual Instant Monotonic() const = 0;

  // Blocks on cv until ready() holds, stop is requested, or Monotonic()
  // reaches deadline (Instant::max() waits without a deadline). The caller
  // holds lock, which guards what ready() reads and is the mutex under which
  // cv is notified; it is held again on return. Returns ready().
  //
  // Thread safety: any number of threads may wait at once.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, Instant deadline, const std::function<bool()>& ready) = 0;
};

// The real clocks of the system.
std::shared_ptr<Clock> systemClock();

// Unix milliseconds of a wall time.
inline int64_t unixMillis(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tandemly
