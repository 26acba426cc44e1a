#pragma once
// One open WebSocket over TLS with its write queue. Any task may send: each
// send is one whole message with its own deadline, written one at a time in
// the order queued. The queue is bounded, so a peer that stops reading is
// cut off instead of buffering without limit.
//
// Thread safety: Send, Cancel and Cancelled from any thread. Everything
// else on the connection's executor (a strand), where completions run too.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <chrono>
#include <list>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/encoding.h"
#include "core/error.h"
#include "core/tls_socket.h"

namespace tandemly {

namespace websocket = boost::beast::websocket;
using WsStream = websocket::stream<TlsSocket>;

// A sealed message ready for the wire; shared by every connection it goes to.
struct OutFrame {
  bool binary = false;
  // Text as sealed, or a binary frame kept in the sealer's own buffer so
  // that a large picture is not copied once more.
  std::variant<std::string, Bytes> bytes;

  boost::asio::const_buffer buffer() const {
    return std::visit([](const auto& b) { return boost::asio::buffer(b.data(), b.size()); }, bytes);
  }
  size_t size() const { return buffer().size(); }
};
using OutFramePtr = std::shared_ptr<const OutFrame>;

// 21 MiB: the largest message a computer accepts.
inline constexpr size_t kMaxMessageBytes = 21u << 20;

struct WsQueueLimits {
  size_t messages = 256;
  size_t bytes = 64u << 20;
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // ws has completed its opening handshake. Sets the message limit, no
  // compression and the closing-handshake time limit.
  explicit WsConn(WsStream ws, WsQueueLimits limits = {});

  net::any_io_executor get_executor() { return ws_.get_executor(); }
  WsStream& ws() { return ws_; }

  // Queues frame. done (may be empty) gets the result once, on the
  // connection's strand: the write's error, "write timeout" when the
  // deadline passed first, "write queue full" (the connection is then
  // cancelled) or "connection closed".
  void Send(OutFramePtr frame, Clock::time_point deadline, std::function<void(Status)> done);

  // Send as an asynchronous operation; completion signature void(Status).
  template <class Token>
  auto AsyncSend(OutFramePtr frame, Clock::time_point deadline, Token&& token) {
    return net::async_initiate<Token, void(Status)>(
        [this](auto handler, OutFramePtr f, Clock::time_point d) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          Send(std::move(f), d, [h](Status st) {
            auto ex = net::get_associated_executor(*h);
            net::dispatch(ex, [h, st = std::move(st)]() mutable { std::move (*h)(std::move(st)); });
          });
        },
        token, std::move(frame), deadline);
  }

  // Closes the socket at once: reads, writes and pings end with errors.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

  // Sends a close frame with code and reason and waits (boundedly) for the
  // peer's answer. No reader may be running.
  net::awaitable<void> Close(websocket::close_code code, std::string reason);

  // Sends a ping; fails when it cannot be written or no pong arrives within
  // wait. Needs the reader running, which sees the pong.
  net::awaitable<Status> Ping(Clock::duration wait);

  // Waits for d, or less when the connection is cancelled; false then.
  net::awaitable<bool> Sleep(Clock::duration d);

 private:
  struct Item {
    OutFramePtr frame;
    Clock::time_point deadline;
    std::function<void(Status)> done;
  };

  void enqueue(Item item);
  void startNext();
  void onWritten(const error_code& ec);
  void armTimer();
  void onTimer();
  void finish(Item& item, Status st);
  void failAll(const Error& e);
  void closeNow();

  WsStream ws_;
  WsQueueLimits limits_;
  std::list<Item> queue_;  // a list: an idle connection holds no queue storage
  std::optional<Item> writing_;
  size_t queuedBytes_ = 0;
  net::steady_timer writeTimer_;
  net::steady_timer pongTimer_;
  net::steady_timer sleepTimer_;
  bool pongSeen_ = false;
  std::atomic<bool> cancelled_{false};
};

// The reason a read ended, as text: "websocket: close 1008: bad secret",
// "EOF", "message too big", ...
Error wsReadError(const error_code& ec, const WsStream& ws);

}  // namespace tandemly
