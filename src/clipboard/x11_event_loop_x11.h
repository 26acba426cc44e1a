#pragma once
// The backend's event thread: the only reader of events from the X server.
// It hands each event to the sinks of the window it concerns, runs work
// posted from other threads, and beats once a second so that parts with
// deadlines can expire stale work.
//
// Sinks run on the loop thread and must not block on other threads; they may
// send requests and wait for replies (xcb delivers replies to any thread).
//
// Thread safety: Subscribe, Unsubscribe and Post may be called from any
// thread, the loop thread included.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clipboard/x11_connection_x11.h"

namespace tandemly {

class X11EventLoop {
 public:
  using Sink = std::function<void(const xcb_generic_event_t&)>;

  explicit X11EventLoop(std::shared_ptr<X11Connection> x);
  ~X11EventLoop();  // stops the thread
  X11EventLoop(const X11EventLoop&) = delete;
  X11EventLoop& operator=(const X11EventLoop&) = delete;

  void Start();
  // Ends the thread after the work already posted. Idempotent.
  void Stop();

  // Events whose window (requestor for SelectionNotify, owner for
  // SelectionRequest and SelectionClear, the window for PropertyNotify and
  // DestroyNotify) is window go to sink. Returns a token for Unsubscribe.
  uint64_t Subscribe(xcb_window_t window, Sink sink);
  // After it returns off the loop thread, the sink is not running nor called.
  void Unsubscribe(uint64_t token);
  // Events of the XFixes extension (selection owner changes).
  void OnSelectionNotify(std::function<void(const xcb_generic_event_t&)> sink);
  // Runs on the loop thread once a second.
  void OnBeat(std::function<void()> beat);

  // Runs work on the loop thread soon.
  void Post(std::function<void()> work);
  bool OnLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // False once the connection broke or the loop stopped.
  bool Running() const;

 private:
  void run();
  void dispatch(const xcb_generic_event_t& event);
  void wake();

  const std::shared_ptr<X11Connection> x_;
  xcb_window_t wakeWindow_ = XCB_NONE;

  mutable std::mutex mu_;  // guards everything below; never held while a sink runs
  std::condition_variable idle_;
  std::multimap<xcb_window_t, std::pair<uint64_t, Sink>> sinks_;
  uint64_t nextToken_ = 1;
  uint64_t runningToken_ = 0;  // the sink the loop runs now
  std::function<void(const xcb_generic_event_t&)> fixesSink_;
  std::function<void()> beat_;
  std::vector<std::function<void()>> posted_;
  bool stopping_ = false;
  bool running_ = false;
  bool beatDue_ = false;

  std::atomic<std::thread::id> threadId_{};
  std::jthread thread_;
  std::jthread beater_;
};

// A copy of one event, taken off xcb's buffer.
struct X11Event {
  alignas(8) uint8_t raw[sizeof(xcb_generic_event_t)];
  explicit X11Event(const xcb_generic_event_t& event);
  uint8_t type() const { return raw[0] & 0x7f; }
  template <class T>
  const T& as() const {
    static_assert(sizeof(T) <= sizeof(raw));
    return *reinterpret_cast<const T*>(raw);
  }
};

// The events of one window, queued for a thread that waits for them.
// Subscribes on construction and unsubscribes on destruction.
class X11Inbox {
 public:
  X11Inbox(X11EventLoop& loop, xcb_window_t window);
  ~X11Inbox();
  X11Inbox(const X11Inbox&) = delete;
  X11Inbox& operator=(const X11Inbox&) = delete;

  // The next queued event that match accepts, waiting until deadline;
  // events before it that match rejects are dropped. None on time-out or
  // when the loop ended.
  std::optional<X11Event> Next(std::chrono::steady_clock::time_point deadline,
                               const std::function<bool(const X11Event&)>& match);

 private:
  X11EventLoop& loop_;
  uint64_t token_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<X11Event> events_;
};

// The window an event concerns, as Subscribe routes it; XCB_NONE for others.
xcb_window_t eventWindow(const xcb_generic_event_t& event);

}  // namespace tandemly
