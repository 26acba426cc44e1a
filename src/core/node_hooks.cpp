#include "core/node_hooks.h"

#include <boost/asio/post.hpp>

namespace tandemly {

HookPool::HookPool(std::shared_ptr<Logger> log, int threads) : log_(std::move(log)), pool_(std::max(1, threads)) {}

HookPool::~HookPool() {
  Drain();
  pool_.join();
}

void HookPool::enter() {
  std::lock_guard lock(mu_);
  pending_++;
}

void HookPool::leave() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) idle_.notify_all();
}

void HookPool::guarded(const std::function<void()>& f) {
  // A hook is the service's code: whatever it throws must not end the
  // pool thread or the connection that waits for it.
  try {
    f();
  } catch (const std::exception& e) {
    log_->error("hook failed", {{"err", e.what()}});
  } catch (...) {
    log_->error("hook failed");
  }
}

void HookPool::Post(std::function<void()> f) {
  enter();
  boost::asio::post(pool_, [this, f = std::move(f)] {
    Leave leave{this};
    guarded(f);
  });
}

void HookPool::Drain() {
  // A hook that stops the engine would wait for itself.
  if (pool_.get_executor().running_in_this_thread()) return;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace tandemly
