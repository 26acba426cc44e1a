/*
 * Runs one thread that blocks on the X connection and routes each event, by the window it
 * concerns, to sinks registered with Subscribe, while other threads hand it work through Post and
 * a second thread marks a beat every second. Post and the beater reach the blocked thread by
 * sending a client message to a hidden window of ours, so the wait ends and queued work and the
 * beat run before the next wait. Unsubscribe and dispatch share runningToken_ and the idle_
 * condition, so a caller off the loop thread returns only when its sink is not running. X11Inbox
 * builds on Subscribe, queuing one window's events for a thread that waits for them.
 */
#include "clipboard/x11_event_loop_x11.h"

#include <cstring>
#include <utility>

namespace tandemly {

xcb_window_t eventWindow(const xcb_generic_event_t& event) {
  // The mask drops the high bit that marks an event sent with SendEvent, so events sent by other
  // clients route like the server's own.
  switch (event.response_type & 0x7f) {
    case XCB_SELECTION_NOTIFY:
      return reinterpret_cast<const xcb_selection_notify_event_t&>(event).requestor;
    case XCB_SELECTION_REQUEST:
      return reinterpret_cast<const xcb_selection_request_event_t&>(event).owner;
    case XCB_SELECTION_CLEAR:
      return reinterpret_cast<const xcb_selection_clear_event_t&>(event).owner;
    case XCB_PROPERTY_NOTIFY:
      return reinterpret_cast<const xcb_property_notify_event_t&>(event).window;
    case XCB_DESTROY_NOTIFY:
      return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
    default:
      return XCB_NONE;
  }
}

X11EventLoop::X11EventLoop(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

X11EventLoop::~X11EventLoop() { Stop(); }

void X11EventLoop::Start() {
  std::lock_guard g(mu_);
  // stopping_ is never cleared, so a loop once stopped cannot start again; a second Start while
  // running does nothing.
  if (running_ || stopping_) return;
  wakeWindow_ = x_->CreateWindow(XCB_EVENT_MASK_NO_EVENT);
  running_ = true;
  thread_ = std::jthread([this] { run(); });
  beater_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so each wait ends only after a second passes or a stop is
    // requested; the stop check then ends the thread. Setting beatDue_ before wake lets run see it
    // once it wakes.
    while (!cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) && !stop.stop_requested()) {
      {
        std::lock_guard g(mu_);
        beatDue_ = true;
      }
      wake();
    }
  });
}

void X11EventLoop::Stop() {
  {
    std::lock_guard g(mu_);
    if (!running_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  beater_ = {};  // requests stop and joins
  // stopping_ is already set, so the woken loop drains posted_ and then leaves run.
  wake();
  // Joining on the loop thread would wait for itself, so there the thread is left to finish once
  // the current work returns.
  if (thread_.joinable() && !OnLoopThread()) thread_.join();
  std::lock_guard g(mu_);
  // The window is cleared under mu_, so a later wake reads XCB_NONE and sends nothing.
  if (wakeWindow_ != XCB_NONE) {
    x_->DestroyWindow(wakeWindow_);
    wakeWindow_ = XCB_NONE;
  }
}

bool X11EventLoop::Running() const {
  std::lock_guard g(mu_);
  return running_ && !stopping_;
}

uint64_t X11EventLoop::Subscribe(xcb_window_t window, Sink sink) {
  std::lock_guard g(mu_);
  uint64_t token = nextToken_++;
  sinks_.emplace(window, std::make_pair(token, std::move(sink)));
  return token;
}

void X11EventLoop::Unsubscribe(uint64_t token) {
  std::unique_lock lock(mu_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
    if (it->second.first == token) {
      sinks_.erase(it);
      break;
    }
  // Waiting on the loop thread would block the very sink that calls this, so only other threads
  // wait; the wait ends once dispatch clears runningToken_ after the sink returns.
  if (!OnLoopThread()) idle_.wait(lock, [&] { return runningToken_ != token; });
}

void X11EventLoop::OnSelectionNotify(std::function<void(const xcb_generic_event_t&)> sink) {
  std::lock_guard g(mu_);
  fixesSink_ = std::move(sink);
}

void X11EventLoop::OnBeat(std::function<void()> beat) {
  std::lock_guard g(mu_);
  beat_ = std::move(beat);
}

void X11EventLoop::Post(std::function<void()> work) {
  {
    std::lock_guard g(mu_);
    posted_.push_back(std::move(work));
  }
  wake();
}

// xcb_wait_for_event wakes for events only, so other threads reach the loop
// with an event sent to a window of ours (an empty mask sends it to its
// creator, which is us).
void X11EventLoop::wake() {
  xcb_window_t w;
  {
    std::lock_guard g(mu_);
    w = wakeWindow_;
  }
  if (w == XCB_NONE) return;
  xcb_client_message_event_t msg;
  std::memset(&msg, 0, sizeof msg);
  msg.response_type = XCB_CLIENT_MESSAGE;
  msg.format = 32;
  msg.window = w;
  msg.type = XCB_ATOM_NONE;
  xcb_send_event(x_->get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&msg));
  xcb_flush(x_->get());
}

void X11EventLoop::dispatch(const xcb_generic_event_t& event) {
  uint8_t type = event.response_type & 0x7f;
  if (type == 0) return;  // errors of requests nobody waits for (a requestor window gone): nothing to do
  // An event whose type equals the extension's first event goes to the single fixes sink, copied
  // out so it runs without mu_ held.
  if (type == x_->xfixesFirstEvent()) {
    std::function<void(const xcb_generic_event_t&)> sink;
    {
      std::lock_guard g(mu_);
      sink = fixesSink_;
    }
    if (sink) sink(event);
    return;
  }
  xcb_window_t window = eventWindow(event);
  if (window == XCB_NONE) return;
  // Sinks may subscribe or unsubscribe while they run: take one at a time.
  std::vector<uint64_t> tokens;
  {
    std::lock_guard g(mu_);
    auto [begin, end] = sinks_.equal_range(window);
    for (auto it = begin; it != end; ++it) tokens.push_back(it->second.first);
  }
  for (uint64_t token : tokens) {
    Sink sink;
    {
      std::lock_guard g(mu_);
      // Each token is looked up again, so a sink removed by an earlier sink in this round is
      // skipped.
      auto [begin, end] = sinks_.equal_range(window);
      for (auto it = begin; it != end; ++it)
        if (it->second.first == token) sink = it->second.second;
      if (!sink) continue;
      // Set under the same lock as the lookup, so Unsubscribe either removes the sink first or
      // sees it running and waits.
      runningToken_ = token;
    }
    sink(event);
    {
      std::lock_guard g(mu_);
      runningToken_ = 0;
    }
    // Wakes Unsubscribe callers waiting for this sink to finish.
    idle_.notify_all();
  }
}

void X11EventLoop::run() {
  threadId_ = std::this_thread::get_id();
  while (true) {
    std::vector<std::function<void()>> work;
    std::function<void()> beat;
    {
      std::lock_guard g(mu_);
      work.swap(posted_);
      // Posted work is drained before the loop ends, so work posted before Stop still runs.
      if (stopping_ && work.empty()) break;
      if (std::exchange(beatDue_, false)) beat = beat_;
    }
    for (auto& w : work) w();
    if (beat) beat();
    // Goes round again before blocking, so work posted while this batch ran is not left waiting
    // for an event.
    if (!work.empty() || beat) continue;
    xcb_generic_event_t* event = xcb_wait_for_event(x_->get());
    if (!event) break;  // the connection broke
    // The wake message is a ClientMessage, which eventWindow maps to XCB_NONE, so dispatch drops
    // it.
    dispatch(*event);
    std::free(event);
  }
  std::lock_guard g(mu_);
  running_ = false;
  idle_.notify_all();
}

}  // namespace tandemly

namespace tandemly {

X11Event::X11Event(const xcb_generic_event_t& event) { std::memcpy(raw, &event, sizeof raw); }

X11Inbox::X11Inbox(X11EventLoop& loop, xcb_window_t window) : loop_(loop) {
  token_ = loop_.Subscribe(window, [this](const xcb_generic_event_t& event) {
    {
      std::lock_guard g(mu_);
      events_.emplace_back(event);
    }
    cv_.notify_all();
  });
}

X11Inbox::~X11Inbox() { loop_.Unsubscribe(token_); }

std::optional<X11Event> X11Inbox::Next(std::chrono::steady_clock::time_point deadline,
                                       const std::function<bool(const X11Event&)>& match) {
  std::unique_lock lock(mu_);
  while (true) {
    while (!events_.empty()) {
      X11Event event = events_.front();
      events_.pop_front();
      if (match(event)) return event;
    }
    // A stopped loop delivers nothing more, so waiting would only run to the deadline.
    if (!loop_.Running()) return std::nullopt;
    // Rechecked now and then: the loop may end without an event for us.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // Returns none only when the wait timed out, the deadline has passed and nothing arrived; a
    // wake at the 100 ms cap or a notify goes round to drain the queue again.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline &&
        events_.empty())
      return std::nullopt;
  }
}

}  // namespace tandemly
