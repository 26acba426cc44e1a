#pragma once
// Runs Clipboard::Watch on a thread against a backend and a fake clock, and
// collects what it reports. Time moves only through Pass(), which lets the
// polling thread and Watch finish reacting after every step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "clipboard/clipboard.h"
#include "clipboard/fake_clock.h"

namespace tandemly::testing {

using namespace std::chrono_literals;

class WatchRunner {
 public:
  WatchRunner(std::shared_ptr<ClipboardBackend> backend, Clipboard::Hooks hooks = {})
      : clock_(std::make_shared<FakeClock>()) {
    auto made = Clipboard::NewClipboard(std::move(backend), clock_, std::move(hooks));
    EXPECT_TRUE(made) << made.error().text();
    clipboard_ = *made;
    watch_ = std::jthread([this](std::stop_token stop) {
      clipboard_->Watch(
          stop, [this] { return picturesAllowed.load(); },
          [this](Change c) {
            std::lock_guard g(mu_);
            changes_.push_back(std::move(c));
          });
    });
    // The poller has read its starting sequence number once both sleep.
    EXPECT_TRUE(clock_->WaitForSleepers(2));
  }

  ~WatchRunner() { Stop(); }

  // Moves the clock in 50 ms steps (every tick and settle deadline falls on
  // one), waiting after each until both threads are idle again.
  void Pass(std::chrono::milliseconds total) {
    for (auto done = 0ms; done < total; done += 50ms) {
      clock_->Advance(50ms);
      ASSERT_TRUE(clock_->WaitForSleepers(2)) << "watcher did not go back to sleep";
    }
  }
  // Long enough for one poll and the settle after it.
  void Settle() { Pass(400ms); }

  // For backends that learn of changes on threads of their own: moves time
  // on, giving those threads real time too, until n changes arrived or 10
  // fake seconds passed. Returns the changes.
  std::vector<Change> PassUntilReported(size_t n) {
    for (auto done = 0ms; done < 10s; done += 50ms) {
      {
        std::lock_guard g(mu_);
        if (changes_.size() >= n) break;
      }
      std::this_thread::sleep_for(2ms);
      Pass(50ms);
    }
    return TakeChanges();
  }

  std::vector<Change> TakeChanges() {
    std::lock_guard g(mu_);
    return std::exchange(changes_, {});
  }

  Clipboard& clipboard() { return *clipboard_; }
  FakeClock& clock() { return *clock_; }
  void Stop() {
    watch_.request_stop();
    if (watch_.joinable()) watch_.join();
  }

  std::atomic<bool> picturesAllowed{true};

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clipboard> clipboard_;
  std::mutex mu_;
  std::vector<Change> changes_;
  std::jthread watch_;
};

}  // namespace tandemly::testing
