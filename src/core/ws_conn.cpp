/*
 * Writes queued messages one at a time over a WebSocket and tears the connection down in one
 * place. Send posts each item to the strand; enqueue checks the message and byte limits, startNext
 * pops items, finishing any already past their deadline, and starts a write, and onWritten reports
 * the result and chains to the next. writeTimer_ always waits for the earliest deadline among the
 * item being written and the queued ones. closeNow sets cancelled_, closes the underlying socket,
 * cancels all three timers and fails the queue, which is how Ping, Sleep and pending writes are
 * woken.
 */
#include "core/ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandemly {
namespace {

// Awaits yield error codes as values instead of throwing, so cancellation and failure are handled
// by inspecting them.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// Bounds the closing handshake: the peer's close frame and the TCP
// teardown after it.
constexpr auto kCloseLimit = std::chrono::seconds(5);

}  // namespace

WsConn::WsConn(WsStream ws, WsQueueLimits limits)
    : ws_(std::move(ws)),
      limits_(limits),
      writeTimer_(ws_.get_executor()),
      pongTimer_(ws_.get_executor()),
      sleepTimer_(ws_.get_executor()) {
  // A longer incoming message ends the read with message_too_big, which wsReadError reports as
  // text.
  ws_.read_message_max(kMaxMessageBytes);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseLimit;
  // No idle timeout and no automatic pings: liveness is checked only through Ping.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  // pongSeen_ is set before the cancel, so Ping's waiter, woken by the cancel, counts it as a pong
  // rather than a cancellation.
  ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
    if (kind != websocket::frame_type::pong) return;
    pongSeen_ = true;
    pongTimer_.cancel();
  });
}

void WsConn::Send(OutFramePtr frame, Clock::time_point deadline, std::function<void(Status)> done) {
  // Posted, never run inline, so done is not called from inside Send.
  net::post(ws_.get_executor(), [self = shared_from_this(), item = Item{std::move(frame), deadline, std::move(done)}]() mutable {
    self->enqueue(std::move(item));
  });
}

void WsConn::finish(Item& item, Status st) {
  // done is cleared before it is called, so a second finish on the same item does nothing.
  if (item.done) std::exchange(item.done, nullptr)(std::move(st));
}

void WsConn::enqueue(Item item) {
  if (cancelled_) return finish(item, fail("connection closed"));
  size_t size = item.frame->size();
  // queuedBytes_ excludes the frame being written. With the defaults, a 21 MiB frame on top of 50
  // MiB already queued makes 71 MiB, over the 64 MiB limit, so it is refused and the connection is
  // closed.
  if (queue_.size() >= limits_.messages || queuedBytes_ + size > limits_.bytes) {
    finish(item, fail("write queue full"));
    closeNow();
    return;
  }
  queuedBytes_ += size;
  queue_.push_back(std::move(item));
  if (!writing_) startNext();
  else armTimer();
}

void WsConn::startNext() {
  while (!writing_ && !queue_.empty()) {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= item.frame->size();
    // Expired items at the front are finished without being written; the loop stops once writing_
    // holds an item.
    if (item.deadline <= Clock::now()) {
      finish(item, fail("write timeout"));
      continue;
    }
    writing_ = std::move(item);
    ws_.binary(writing_->frame->binary);
    ws_.async_write(writing_->frame->buffer(),
                    [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
  }
  armTimer();
}

void WsConn::onWritten(const error_code& ec) {
  Item item = std::move(*writing_);
  writing_.reset();
  if (ec) {
    // An error after the deadline means onTimer closed the socket, so it is reported as a
    // time-out.
    bool timedOut = item.deadline <= Clock::now();
    finish(item, fail(timedOut ? Error("write timeout") : Error::system("write", ec)));
    // A message cut off half-way leaves the stream unusable.
    closeNow();
    return;
  }
  finish(item, {});
  startNext();
}

void WsConn::armTimer() {
  Clock::time_point next = writing_ ? writing_->deadline : kNoDeadline;
  for (const auto& item : queue_) next = std::min(next, item.deadline);
  if (next == kNoDeadline) {
    writeTimer_.cancel();
    return;
  }
  // Setting the expiry cancels any earlier wait, whose completion then carries an error and is
  // ignored, so one live wait at a time.
  writeTimer_.expires_at(next);
  writeTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->onTimer();
  });
}

void WsConn::onTimer() {
  auto now = Clock::now();
  if (writing_ && writing_->deadline <= now) {
    // The write in progress cannot be abandoned half-way: the connection
    // goes, and the write reports the time-out when it fails.
    closeNow();
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    queuedBytes_ -= it->frame->size();
    Item item = std::move(*it);
    it = queue_.erase(it);
    finish(item, fail("write timeout"));
  }
  armTimer();
}

void WsConn::failAll(const Error& e) {
  // The queue and byte count are emptied before any done callback runs.
  auto items = std::move(queue_);
  queue_.clear();
  queuedBytes_ = 0;
  for (auto& item : items) finish(item, fail(e));
}

void WsConn::closeNow() {
  cancelled_ = true;
  ws_.next_layer().close();
  writeTimer_.cancel();
  pongTimer_.cancel();
  sleepTimer_.cancel();
  failAll(Error("connection closed"));
}

void WsConn::Cancel() {
  // Set at once on the calling thread, so Cancelled and enqueue see it before the posted closeNow
  // runs.
  cancelled_ = true;
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

net::awaitable<void> WsConn::Close(websocket::close_code code, std::string reason) {
  auto self = shared_from_this();
  // The closing handshake is bounded by handshake_timeout (kCloseLimit); its error is ignored and
  // closeNow runs either way.
  if (!cancelled_) co_await ws_.async_close(websocket::close_reason(code, reason), kUseTuple);
  closeNow();
}

net::awaitable<Status> WsConn::Ping(Clock::duration wait) {
  auto self = shared_from_this();
  struct State {
    bool failed = false;
    error_code ec;
  };
  auto state = std::make_shared<State>();
  // Reset and armed before the ping is sent, so a pong arriving quickly is still counted.
  pongSeen_ = false;
  pongTimer_.expires_after(wait);
  ws_.async_ping({}, [self, state](const error_code& ec) {
    if (!ec) return;
    state->failed = true;
    state->ec = ec;
    self->pongTimer_.cancel();
  });
  for (;;) {
    // Re-waiting keeps the original expiry, so the whole wait stays within wait. The order of
    // checks matters: a seen pong wins over a ping error, and a timer that expired without error
    // means no pong.
    auto [ec] = co_await pongTimer_.async_wait(kUseTuple);
    if (pongSeen_) co_return Status{};
    if (state->failed) co_return fail(Error::system("ping", state->ec));
    if (!ec) co_return fail("no pong");
    if (cancelled_) co_return fail("connection closed");
    // Cancelled for another reason with time left: keep waiting.
  }
}

net::awaitable<bool> WsConn::Sleep(Clock::duration d) {
  auto self = shared_from_this();
  if (cancelled_) co_return false;
  sleepTimer_.expires_after(d);
  // The error code is ignored; a cancellation shows only through cancelled_.
  co_await sleepTimer_.async_wait(kUseTuple);
  co_return !cancelled_;
}

Error wsReadError(const error_code& ec, const WsStream& ws) {
  if (ec == websocket::error::closed) {
    auto r = ws.reason();
    std::string text = "websocket: close " + std::to_string(r.code);
    if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
    return Error(text);
  }
  if (ec == net::error::eof || ec == boost::beast::http::error::end_of_stream) return Error("EOF");
  if (ec == websocket::error::message_too_big) return Error("message too big");
  // These codes come from closeNow closing the socket under a pending read.
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return Error("connection closed");
  return Error(ec.message());
}

}  // namespace tandemly
