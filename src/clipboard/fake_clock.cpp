/*
 * Time moves only when a test calls Advance, and waiters sleep on their own condition variables
 * until a deadline on this clock passes. WaitUntil registers a Sleeper under mu_. Advance marks
 * the sleepers whose deadline passed as due and notifies their cv. Sleepers and WaitForSleepers
 * count the registered sleepers not yet due, so a test can advance time and then wait until its
 * threads sleep again.
 */
#include "clipboard/fake_clock.h"

#include <algorithm>

namespace tandemly {

namespace {
// Waiters look at the clock at least this often in real time, which covers a
// notification that lands between their check and their sleep.
constexpr auto kRecheck = std::chrono::milliseconds(2);
}  // namespace

FakeClock::FakeClock()
    : wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)),
      monotonic_(Instant() + std::chrono::hours(1000)) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard g(mu_);
  return wall_;
}

Clock::Instant FakeClock::Monotonic() const {
  std::lock_guard g(mu_);
  return monotonic_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token stop, Instant deadline, const std::function<bool()>& ready) {
  // me lives in this frame and is removed from sleepers_ before each turn of the loop ends, so
  // Advance never reaches it after this call returns.
  Sleeper me{&cv, deadline};
  auto due = [&] {
    std::lock_guard g(mu_);
    return me.due || monotonic_ >= deadline;
  };
  while (true) {
    if (ready()) return true;
    // On stop or a passed deadline, ready is asked once more, so a condition that just turned true
    // is still reported as true.
    if (stop.stop_requested() || due()) return ready();
    {
      std::lock_guard g(mu_);
      sleepers_.push_back(&me);
    }
    // Wakes WaitForSleepers so it counts again; the same happens after removal below.
    sleepersChanged_.notify_all();
    while (!ready() && !stop.stop_requested() && !due()) cv.wait_for(lock, stop, kRecheck, ready);
    {
      std::lock_guard g(mu_);
      sleepers_.remove(&me);
    }
    sleepersChanged_.notify_all();
  }
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard g(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  for (Sleeper* s : sleepers_)
    if (!s->due && s->deadline <= monotonic_) {
      s->due = true;
      // Safe under mu_: a sleeper leaves the list, under mu_, before its frame ends.
      s->cv->notify_all();
    }
}

size_t FakeClock::Sleepers() const {
  std::lock_guard g(mu_);
  return size_t(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper* s) { return !s->due; }));
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return sleepersChanged_.wait_for(lock, timeout, [&] {
    return size_t(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper* s) { return !s->due; })) >= n;
  });
}

}  // namespace tandemly
