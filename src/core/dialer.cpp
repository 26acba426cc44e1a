// The dial loops: one per remembered, typed or discovered address, each
// connecting, waiting while the connection lives and reconnecting after a
// growing pause. A device connected in either direction, or being dialled
// by another loop, is not dialled again.
#include "core/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine.h"

namespace tandemly {

namespace net = boost::asio;

net::awaitable<bool> sleepCtx(std::chrono::steady_clock::duration d) {
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) co_return false;
  net::steady_timer timer(co_await net::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !ec && state.cancelled() == net::cancellation_type::none;
}

bool Engine::claim(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  return busy_.insert(deviceID).second;
}

void Engine::release(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  busy_.erase(deviceID);
}

void Engine::startDialer(std::string addr, std::string id) {
  if (addr.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The address stays here after its loop ends, so "connected to self"
    // is never dialled again by this engine.
    if (!dialing_.insert(addr).second) return;
  }
  spawn([this, addr = std::move(addr), id = std::move(id)] { return dialLoop(addr, id); });
}

net::awaitable<void> Engine::dialLoop(std::string addr, std::string id) {
  co_await net::this_coro::throw_if_cancelled(false);
  auto state = co_await net::this_coro::cancellation_state;
  auto node = Node;
  DialBackoff backoff(dialTimings_);
  while (state.cancelled() == net::cancellation_type::none) {
    if (!id.empty() && (node->IsConnected(id) || !claim(id))) {
      if (!co_await sleepCtx(dialTimings_.idleCheck)) co_return;
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    // Not cancelled with the loop: stopping the node ends the connection,
    // and the loop looks at its own cancellation afterwards.
    auto ex = co_await net::this_coro::executor;
    auto dial = net::co_spawn(ex, node->Dial(addr),
                              net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable));
    DialResult r = co_await std::move(dial);
    if (!id.empty()) release(id);
    if (!r.end && r.end.error().text() == "connected to self") co_return;
    if (!r.ID.empty()) id = r.ID;
    if (r.end) log_->debug("dial ended", {{"addr", addr}});
    else log_->debug("dial ended", {{"addr", addr}, {"err", r.end.error()}});
    if (!co_await sleepCtx(backoff.next(std::chrono::steady_clock::now() - started))) co_return;
  }
}

}  // namespace tandemly
