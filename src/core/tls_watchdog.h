#pragma once
// A time limit on a stretch of socket work: when it runs out before the
// watchdog is disarmed or destroyed, it calls its expiry action (which
// closes the socket, so whatever waits on it ends with an error).
//
// Must be created, disarmed and destroyed on the executor it is given (the
// connection's strand), which is also where the action runs.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tandemly {

class Watchdog {
 public:
  template <class Executor>
  Watchdog(const Executor& ex, std::chrono::steady_clock::duration limit, std::function<void()> onExpire)
      : state_(std::make_shared<State>(ex, std::move(onExpire))) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
      if (ec || !s->armed) return;
      s->armed = false;
      s->fired = true;
      s->onExpire();
    });
  }
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Disarm() {
    state_->armed = false;
    state_->timer.cancel();
  }
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    template <class Executor>
    State(const Executor& ex, std::function<void()> f) : timer(ex), onExpire(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> onExpire;
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tandemly
