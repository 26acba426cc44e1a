#pragma once
// Runs the service's hooks (clip, peers, forget and picture callbacks) on
// threads of their own. The hooks may block on the clipboard or the disk;
// run on the engine's network threads they would stall every other
// connection, so a reader hands its hook over and waits without holding a
// network thread.
//
// Thread safety: Post and Call from any thread. Drain and the destructor
// block until the hooks have run, so never from a hook.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/log.h"

namespace tandemly {

class HookPool {
  template <class T>
  struct Completion {
    using type = void(T);
  };

 public:
  // threads: how many hooks may block at once before the next one waits.
  explicit HookPool(std::shared_ptr<Logger> log, int threads = 4);
  ~HookPool();
  HookPool(const HookPool&) = delete;
  HookPool& operator=(const HookPool&) = delete;

  // Runs f on the pool; the caller goes on at once.
  void Post(std::function<void()> f);

  // Runs f on the pool and resumes the calling coroutine, on its own
  // executor, with f's result. A hook that throws is logged and gives T{}.
  // The hook travels as a plain function and completes through
  // async_initiate: g++ 12 destroys the captures of a coroutine lambda
  // handed to co_spawn twice.
  template <class T>
  boost::asio::awaitable<T> Call(std::function<T()> f) {
    enter();
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename Completion<T>::type>(
        [this](auto handler, std::function<T()> fn) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool_, [this, handler = std::move(handler), work = std::move(work),
                                    fn = std::move(fn)]() mutable {
            Leave leave{this};
            auto ex = work.get_executor();
            if constexpr (std::is_void_v<T>) {
              guarded([&] { fn(); });
              boost::asio::dispatch(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            } else {
              T out{};
              guarded([&] { out = fn(); });
              boost::asio::dispatch(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
                std::move(handler)(std::move(out));
              });
            }
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }

  // Returns when no hook is queued or running; at once when called from a
  // hook (it would wait for itself).
  void Drain();

 private:
  struct Leave {
    HookPool* p;
    ~Leave() { p->leave(); }
  };
  void enter();
  void leave();
  void guarded(const std::function<void()>& f);

  std::shared_ptr<Logger> log_;
  std::mutex mu_;
  std::condition_variable idle_;
  int pending_ = 0;
  boost::asio::thread_pool pool_;  // last: joined before the rest goes
};

template <>
struct HookPool::Completion<void> {
  using type = void();
};

}  // namespace tandemly
