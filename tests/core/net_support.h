/*
 * Helpers for tests that run engines and raw TLS WebSocket clients on loopback. LogCapture
 * receives every log line under a mutex and wakes any waiting test thread. IoPool runs an
 * io_context on worker threads, so coroutines such as openWs, readWs and writeWs can be awaited
 * with run or left running with start. startEngine configures a loopback-only engine on a
 * system-chosen port and sends its log into its own LogCapture. cipherFor and clientTls build
 * their objects once per process and then reuse them.
 */
#pragma once
// Helpers for tests that run engines and raw WebSocket clients on loopback.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "../support/ports.h"
#include "../support/temp_dir.h"
#include "core/cipher.h"
#include "core/engine.h"
#include "core/log.h"
#include "core/tls_context.h"
#include "core/ws_conn.h"

namespace tandemly::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// Keeps every log line; tests wait for the ones they expect.
class LogCapture : public Writer {
 public:
  Status write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    // Waking all waiters after each append lets every waitFor recheck its parts against the new
    // line.
    cv_.notify_all();
    return {};
  }
  // True once a line containing every part has been logged.
  bool waitFor(std::initializer_list<std::string_view> parts, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // The predicate runs before any wait, so a line logged earlier matches at once; false means no
    // line matched when the limit ran out.
    return cv_.wait_for(lock, limit, [&] { return findLocked(parts); });
  }
  bool has(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu_);
    return findLocked(parts);
  }
  int count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu_);
    int n = 0;
    // A line counts once, however often a part appears in it.
    for (const auto& line : lines_) n += matches(line, parts);
    return n;
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }

 private:
  static bool matches(const std::string& line, std::initializer_list<std::string_view> parts) {
    // An empty parts list matches every line.
    for (auto p : parts)
      if (line.find(p) == std::string::npos) return false;
    return true;
  }
  bool findLocked(std::initializer_list<std::string_view> parts) {
    for (const auto& line : lines_)
      if (matches(line, parts)) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A small thread pool for the test's own clients and dials.
class IoPool {
 public:
  // The work guard keeps io.run from returning while no work is queued, so the threads live until
  // the destructor.
  explicit IoPool(int n = 2) : work_(io.get_executor()) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { io.run(); });
  }
  ~IoPool() {
    // Dropping the guard, then stopping, lets run return on every thread before the joins;
    // handlers still queued are abandoned.
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs a coroutine on a strand of the pool and waits for its result.
  template <class T>
  T run(net::awaitable<T> aw) {
    // Each call gets a new strand, so coroutines from separate calls may run at the same time on
    // different threads; get() blocks and rethrows any exception the coroutine threw.
    return net::co_spawn(net::make_strand(io), std::move(aw), net::use_future).get();
  }
  template <class T>
  std::future<T> start(net::awaitable<T> aw) {
    return net::co_spawn(net::make_strand(io), std::move(aw), net::use_future);
  }
  net::io_context io;

 private:
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline std::shared_ptr<const Cipher> cipherFor(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Cipher>> cache;  // PBKDF2 is slow on purpose
  std::lock_guard lock(mu);
  // operator[] inserts an empty entry for a new key, and holding the lock keeps each key's cipher
  // from being derived twice.
  auto& c = cache[key];
  if (!c) c = *NewCipher(key);
  return c;
}

struct TestEngine {
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<Engine> engine;
  std::string addr() const { return "127.0.0.1:" + std::to_string(engine->Port()); }
};

// An engine on 127.0.0.1 with a port of the system's choice. The
// configuration folder must have been set (TANDEMLY_HOME) by the test.
inline TestEngine startEngine(const std::string& id, const std::string& name, const std::string& secret,
                              EngineOptions options = {}, std::shared_ptr<const HttpHandler> phoneApp = nullptr) {
  TestEngine t;
  Config c;
  c.DeviceID = id;
  c.DeviceName = name;
  c.Secret = secret;
  // Port 0 lets the system choose; addr() reads the real port back from the engine.
  c.Port = 0;
  c.LoopbackOnly = true;
  c.BeaconPort = freeUdpPort();
  auto log = std::make_shared<Logger>(t.logs, Level::Debug);
  auto e = StartEngine(c, "linux", phoneApp, nullptr, nullptr, log, options);
  // A start failure is reported with the engine's error text, and the TestEngine is returned with
  // a null engine.
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text());
  if (e) t.engine = *e;
  return t;
}

inline SSL_CTX* clientTls() {
  // A function-local static is initialised once, even if several threads call at the same time.
  static SslCtxPtr ctx = std::move(*makeClientTlsContext());
  return ctx.get();
}

// A WebSocket client without the node's protocol, to act as a phone, a
// stranger or a misbehaving peer.
inline net::awaitable<std::shared_ptr<WsStream>> openWs(int port) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, net::use_awaitable);
  SslPtr ssl(SSL_new(clientTls()));
  // Client mode must be set before the TLS handshake on the next layer.
  SSL_set_connect_state(ssl.get());
  auto ws = std::make_shared<WsStream>(TlsSocket(std::move(s), std::move(ssl)));
  co_await ws->next_layer().async_handshake(net::use_awaitable);
  // The read limit (64 << 20, i.e. 64 MiB) is set before the WebSocket handshake.
  ws->read_message_max(64u << 20);
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws", net::use_awaitable);
  co_return ws;
}

struct Received {
  boost::system::error_code ec;
  std::string data;
  bool binary = false;
  websocket::close_reason reason;
};

inline net::awaitable<Received> readWs(std::shared_ptr<WsStream> ws) {
  beast::flat_buffer buf;
  // as_tuple returns errors as values, so a close shows up in ec and reason instead of as an
  // exception.
  auto [ec, n] = co_await ws->async_read(buf, net::as_tuple(net::use_awaitable));
  (void)n;
  Received r{ec, beast::buffers_to_string(buf.data()), ws->got_binary(), ws->reason()};
  co_return r;
}

inline net::awaitable<boost::system::error_code> writeWs(std::shared_ptr<WsStream> ws, std::string data,
                                                         bool binary = false) {
  // The binary flag stays on the stream and also applies to later writes.
  ws->binary(binary);
  auto [ec, n] = co_await ws->async_write(net::buffer(data), net::as_tuple(net::use_awaitable));
  (void)n;
  co_return ec;
}

inline Message helloFrom(const std::string& id, int64_t port) {
  Message m;
  m.Type = "hello";
  m.ID = "0123456789abcdef01234567";
  m.From = id;
  m.Name = "test " + id.substr(0, 4);
  // A zero port stands for a phone, so the platform becomes "ios"; any other port gives "linux".
  m.Platform = port ? "linux" : "ios";
  m.Time = 1;
  m.Port = port;
  return m;
}

// Waits until pred holds, polling; false when limit passes first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a zero limit still tests pred once.
  return pred();
}

}  // namespace tandemly::testing
