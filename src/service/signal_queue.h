#pragma once
// The two signal queues of the notification loop ("state" and "history"),
// each with room for one signal: raising one while it waits does nothing, so
// any number of raises between two takes cost one event.
//
// Thread safety: raise from any thread; one thread waits.
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tandemly {

class EventSignals {
 public:
  enum class Which { None, State, History };

  // Never blocks; true when the signal was put in.
  bool raiseState() { return raise(state_); }
  bool raiseHistory() { return raise(history_); }

  // Waits until a signal is queued and takes it (history before state when
  // both wait), or gives None once stop is requested.
  Which wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return state_ || history_; });
    if (history_) {
      history_ = false;
      return Which::History;
    }
    if (state_) {
      state_ = false;
      return Which::State;
    }
    return Which::None;
  }

  bool statePending() {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  bool raise(bool& slot) {
    {
      std::lock_guard lock(mu_);
      if (slot) return false;
      slot = true;
    }
    cv_.notify_one();
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool state_ = false;
  bool history_ = false;
};

}  // namespace tandemly
