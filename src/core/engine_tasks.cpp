#include "core/engine_tasks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace tandemly {

namespace net = boost::asio;

namespace {

// The task function lives in this frame for as long as the coroutine it
// made runs: a lambda's captures are not part of its coroutine's frame.
net::awaitable<void> runTask(std::function<net::awaitable<void>()> task) { co_await task(); }

bool cancelledEarly(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == net::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct EngineTasks::Task {
  net::any_io_executor ex;  // a strand: the signal is used only there
  net::cancellation_signal signal;
};

bool EngineTasks::Spawn(const net::any_io_executor& ex, std::function<net::awaitable<void>()> task) {
  auto t = std::make_shared<Task>();
  t->ex = net::make_strand(ex);
  std::list<std::shared_ptr<Task>>::iterator pos;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    pos = running_.insert(running_.end(), t);
  }
  auto finished = [this, pos, log = log_](std::exception_ptr e) {
    // A task cancelled before it first waited ends with operation_aborted.
    if (e && !cancelledEarly(e)) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log->error("engine task failed", {{"err", ex.what()}});
      } catch (...) {
        log->error("engine task failed");
      }
    }
    std::lock_guard lock(mu_);
    running_.erase(pos);
    cv_.notify_all();
  };
  // Started from the task's strand so that the slot is bound before any
  // cancellation can be emitted there.
  net::post(t->ex, [t, task = std::move(task), finished = std::move(finished)]() mutable {
    net::co_spawn(t->ex, runTask(std::move(task)), net::bind_cancellation_slot(t->signal.slot(), std::move(finished)));
  });
  return true;
}

void EngineTasks::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (auto& t : running_)
    net::post(t->ex, [t] { t->signal.emit(net::cancellation_type::terminal); });
}

void EngineTasks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.empty(); });
}

}  // namespace tandemly
