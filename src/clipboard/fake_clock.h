#pragma once
// A clock that moves only when a test says so. Threads waiting on it are
// counted, so a test can advance time and then wait until every thread it
// started has finished reacting and is asleep again.
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "clipboard/clock.h"

namespace tandemly {

class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01 00:00:00 UTC.
  FakeClock();

  WallTime Now() const override;
  Instant Monotonic() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                 Instant deadline, const std::function<bool()>& ready) override;

  // Moves both clocks forward and wakes the waiters whose deadline passed.
  void Advance(std::chrono::nanoseconds by);

  // Waits, in real time up to timeout, until at least n threads are asleep on
  // this clock with their deadlines still ahead. A thread that another thread
  // woke counts as asleep until it runs again, so call this only when nothing
  // but Advance can wake the waiters. Returns false on time-out.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  size_t Sleepers() const;

 private:
  struct Sleeper {
    std::condition_variable_any* cv;
    Instant deadline;
    bool due = false;
  };

  mutable std::mutex mu_;
  std::condition_variable sleepersChanged_;
  WallTime wall_;
  Instant monotonic_;
  std::list<Sleeper*> sleepers_;  // registered waiters, owned by their WaitUntil frames
};

}  // namespace tandemly
