#include "core/engine_tasks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tandemly {

namespace net = boost::asio;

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
    if (e) {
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
    net::co_spawn(t->ex, task(), net::bind_cancellation_slot(t->signal.slot(), std::move(finished)));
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
