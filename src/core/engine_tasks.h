#pragma once
// The engine's background tasks (discovery, beacon, dial loops): started
// under one cancellation scope and counted, so that stopping can cancel
// them all and wait until the last has ended.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/log.h"

namespace tandemly {

class EngineTasks {
 public:
  explicit EngineTasks(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

  // Runs task on ex until it returns or is cancelled. False (and nothing
  // started) once Cancel has been called.
  bool Spawn(const boost::asio::any_io_executor& ex, std::function<boost::asio::awaitable<void>()> task);
  // Cancels every running task; their awaited operations end at once.
  void Cancel();
  // Returns when every task has ended. Blocks: not from the tasks' threads.
  void Wait();

 private:
  struct Task;
  std::shared_ptr<Logger> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Task>> running_;
  bool cancelled_ = false;
};

}  // namespace tandemly
