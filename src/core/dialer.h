#pragma once
// The timing of the dial loops (Engine::startDialer) and the cancellable
// pause they share with discovery.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace tandemly {

struct DialerTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration firstPause = std::chrono::seconds(1);      // after the first failure; doubles after each pause
  Duration ceiling = std::chrono::seconds(30);        // the longest pause
  Duration longConnection = std::chrono::seconds(30); // a connection that lasted longer is redialled after firstPause
  Duration idleCheck = std::chrono::seconds(5);       // how often a loop looks again at a device connected or busy elsewhere
};

// The pause schedule of one loop: 1, 2, 4, 8, 16, 30, 30, ... seconds after
// failures; after a connection that lasted over 30 s, 1 s and then again
// from 2.
class DialBackoff {
 public:
  explicit DialBackoff(DialerTimings t) : t_(t), retry_(t.firstPause) {}
  // The pause after an attempt that lasted `lasted`.
  DialerTimings::Duration next(DialerTimings::Duration lasted) {
    auto pause = lasted > t_.longConnection ? t_.firstPause : retry_;
    retry_ = std::min(pause * 2, t_.ceiling);
    return pause;
  }

 private:
  DialerTimings t_;
  DialerTimings::Duration retry_;
};

// Waits for d, or until the calling coroutine is cancelled (its
// cancellation slot is the "context"), whichever comes first. True when the
// whole duration passed. Never throws for the cancellation; the timer is
// gone on return.
boost::asio::awaitable<bool> sleepCtx(std::chrono::steady_clock::duration d);

}  // namespace tandemly
