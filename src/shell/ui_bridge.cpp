/*
 * Serves the desktop page over loopback HTTP, using an io_context run by two threads. acceptLoop
 * spawns a session coroutine for each connection on its own strand. The session reads requests,
 * hands /events upgrades to eventSocket and passes everything else to handle, which either runs a
 * bound method on a four-thread worker pool or serves an embedded asset. Open HTTP streams and
 * event sockets sit in sets guarded by mu, so stop can close them. emit fans one serialized
 * message out to every EventSocket, and each socket queues its writes on its own executor.
 */
#include "shell/ui_bridge.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "core/random.h"

namespace tandemly {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Passed to the parser as the body limit; a larger request fails the read, and the session ends.
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;  // dropped files' paths, settings; generous
// Counts the message being written too: with 256 already queued, the next send closes the socket
// instead of queueing.
constexpr size_t kMaxQueuedEvents = 256;            // a page that stops reading is cut off
// Re-armed before each HTTP read and write. Event sockets turn it off with expires_never.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr std::string_view kTokenHeader = "X-Tandemly-Token";

// Returns the type of the first suffix in the table that matches, compared case-sensitively:
// "logo.svg" gives image/svg+xml, and an unlisted name such as "a.wasm" gives
// application/octet-stream.
std::string_view contentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"},
  };
  for (auto [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

// Lengths are compared first, so an empty or truncated token fails at once. CRYPTO_memcmp then
// takes the same time wherever the bytes differ.
bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of name in a query string ("a=1&token=x"), without decoding:
// tokens are plain hex.
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// queue_ and closed_ are only touched by handlers on ws_'s executor, the connection's strand,
// which is why send posts from any thread. Only one write is in flight at a time: front() is the
// message being written, and it is popped only when its write completes.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  explicit EventSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // The message is shared, so one serialized payload serves every socket without a copy.
  void send(std::shared_ptr<const std::string> msg) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)] {
      if (self->closed_) return;
      if (self->queue_.size() >= kMaxQueuedEvents) {
        self->close();
        return;
      }
      self->queue_.push_back(std::move(msg));
      // A write starts only when the queue goes from empty to one; otherwise the running write
      // chain picks the message up.
      if (self->queue_.size() == 1) self->writeNext();
    });
  }

  // Closing the TCP socket under the WebSocket fails the pending read in eventSocket and any
  // pending write. The failed write's handler calls close again, which only sets closed_ and
  // closes once more with the error ignored.
  void close() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  // The buffer refers to queue_.front(), which stays in the deque until the completion handler
  // pops it. The captured self keeps the socket alive while the write runs.
  void writeNext() {
    ws_.text(true);
    // On error the message is not popped; closed_ makes later sends return early.
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->writeNext();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
};

}  // namespace

// Held by shared_ptr so that the I/O threads can capture it and keep it alive while they run.
struct UiBridge::Impl : std::enable_shared_from_this<UiBridge::Impl> {
  struct Bound {
    // Checked against the size of the argument array before fn is called.
    size_t argCount;
    Method fn;
  };

  std::shared_ptr<Logger> log;
  // Views into the embedded bytes, which must outlive the bridge; handle copies them into each
  // response body.
  std::unordered_map<std::string, std::string_view> assets;
  // std::less<> lets find take the string_view name from the path without building a std::string.
  std::map<std::string, Bound, std::less<>> methods;
  uint16_t wantPort = 0;
  // Filled by start from the bound endpoint, so with wantPort 0 it holds the port the system
  // chose. It stays 0 until start.
  uint16_t port = 0;
  // Made once at construction and shared by handle, eventSocket, pageUrl and writeUiFile.
  std::string token = randomHex(16);

  asio::io_context io;
  asio::thread_pool workers{4};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  // Guards sockets, streams and stopped.
  std::mutex mu;
  std::set<std::shared_ptr<EventSocket>> sockets;
  std::set<std::shared_ptr<beast::tcp_stream>> streams;  // open HTTP connections, closed at stop
  // Once true, sessions and event sockets that try to register return at once, so the sets that
  // stop swapped out miss none of them.
  bool stopped = false;

  // The request may come only from this machine's page: the Host names a
  // loopback host with our port, and an Origin, when sent, is ours.
  std::string checkOrigin(const http::request<http::string_body>& req) const {
    const std::string p = std::to_string(port);
    std::string_view host = req[http::field::host];
    if (host != "127.0.0.1:" + p && host != "localhost:" + p && host != "[::1]:" + p) return "bad host";
    auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
      std::string_view o = origin->value();
      if (o != "http://127.0.0.1:" + p && o != "http://localhost:" + p && o != "http://[::1]:" + p)
        return "cross-site request refused";
    }
    return {};
  }

  http::response<http::string_body> reply(const http::request<http::string_body>& req, http::status status,
                                          std::string body, std::string_view type) {
    // Every response gets the same no-store and framing headers and copies keep-alive from the
    // request. prepare_payload sets Content-Length from the body.
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  http::response<http::string_body> jsonError(const http::request<http::string_body>& req, http::status status,
                                              const std::string& text) {
    return reply(req, status, dumpCompact(Json{{"error", text}}), "application/json");
  }

  // Calls fn(args) on the worker pool and completes with its result on the
  // caller's executor.
  template <class Token>
  auto runOnWorkers(Method fn, Json args, Token&& token) {
    return asio::async_initiate<Token, void(Result<Json>)>(
        [this](auto handler, Method fn, Json args) {
          // The work guard keeps the handler's executor, io by default, from running out of work
          // while fn runs, so the io.run threads do not return mid-call. The result is dispatched
          // back to that executor; for use_awaitable, that is the coroutine's strand.
          auto work = asio::make_work_guard(asio::get_associated_executor(handler, io.get_executor()));
          asio::post(workers, [handler = std::move(handler), work = std::move(work), fn = std::move(fn),
                               args = std::move(args)]() mutable {
            Result<Json> result = fn(args);
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        token, std::move(fn), std::move(args));
  }

  asio::awaitable<http::response<http::string_body>> handle(const http::request<http::string_body>& req) {
    // Host and Origin are checked before any routing, so even unknown paths are refused from
    // elsewhere.
    if (auto why = checkOrigin(req); !why.empty()) co_return jsonError(req, http::status::forbidden, why);
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));

    if (path.starts_with("/api/")) {
      if (req.method() != http::verb::post) co_return jsonError(req, http::status::method_not_allowed, "use POST");
      if (!sameToken(req[kTokenHeader], token)) co_return jsonError(req, http::status::unauthorized, "bad token");
      // Strips "/api/": "/api/restart" gives "restart". Any query string was already cut off from
      // path.
      std::string_view name = path.substr(5);
      auto it = methods.find(name);
      if (it == methods.end())
        co_return jsonError(req, http::status::not_found, "unknown method: " + std::string(name));
      // An empty body counts as "[]", so a method that takes no arguments can be called with no
      // body. For a method bound with 2 arguments, "[1]" is rejected with "takes 2 argument(s),
      // got 1".
      auto args = parseJson(req.body().empty() ? std::string_view("[]") : std::string_view(req.body()));
      if (!args) co_return jsonError(req, http::status::bad_request, "bad JSON: " + args.error().text());
      if (!args->is_array())
        co_return jsonError(req, http::status::bad_request, "arguments must be a JSON array");
      if (args->size() != it->second.argCount)
        co_return jsonError(req, http::status::bad_request,
                            std::string(name) + " takes " + std::to_string(it->second.argCount) + " argument(s), got " +
                                std::to_string(args->size()));
      // Operations may block (restarting the engine, the clipboard): they
      // run on the worker pool, not on the I/O threads.
      Result<Json> result = co_await runOnWorkers(it->second.fn, std::move(*args), asio::use_awaitable);
      // A method's error becomes a 400 whose body carries its text.
      if (!result) co_return jsonError(req, http::status::bad_request, result.error().text());
      co_return reply(req, http::status::ok, dumpCompact(*result), "application/json");
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head)
      co_return jsonError(req, http::status::method_not_allowed, "use GET");
    // "/" maps to index.html and other paths drop their leading '/'. The lookup is an exact match
    // in the map, so only embedded names can be served.
    std::string name = path == "/" ? "index.html" : std::string(path.substr(1));
    auto asset = assets.find(name);
    if (asset == assets.end()) co_return reply(req, http::status::not_found, "not found\n", "text/plain; charset=utf-8");
    auto res = reply(req, http::status::ok, std::string(asset->second), contentType(name));
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws://127.0.0.1:" + std::to_string(port) +
                " ws://localhost:" + std::to_string(port) +
                "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    co_return res;
  }

  // The token is taken from the header, or else from ?token=. The origin check runs first, so its
  // reason wins: a bad token gets 401, and anything else gets 403. Either way the connection is
  // closed after the reply.
  asio::awaitable<void> eventSocket(beast::tcp_stream stream, http::request<http::string_body> req) {
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    std::string_view given = req[kTokenHeader];
    if (given.empty()) given = queryValue(query, "token");
    std::string why = checkOrigin(req);
    if (why.empty() && !sameToken(given, token)) why = "bad token";
    if (!why.empty()) {
      auto res = jsonError(req, why == "bad token" ? http::status::unauthorized : http::status::forbidden, why);
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The stream's own timer is cleared because the WebSocket timeout option takes over below,
    // with 30 s for the handshake.
    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // No idle limit: the page may stay quiet for hours. (Beast's suggested
    // server settings held our event writes back until their first ping.)
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), true});
    // Caps incoming messages at 64 KiB.
    ws.read_message_max(64 * 1024);
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto sock = std::make_shared<EventSocket>(std::move(ws));
    {
      std::lock_guard lock(mu);
      // When stop has already run, sock is dropped here, and its socket is closed as it is
      // destroyed.
      if (stopped) co_return;
      sockets.insert(sock);
    }
    // The page sends nothing; reading notices when it goes away.
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await sock->ws().async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buf.consume(n);
    }
    // Reached on any read error, including a close from stop.
    std::lock_guard lock(mu);
    sockets.erase(sock);
  }

  // A fresh parser is used for each request, while buf carries over any bytes already read for the
  // next one. The stream is registered in streams so that stop can close it.
  asio::awaitable<void> session(tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    {
      std::lock_guard lock(mu);
      if (stopped) co_return;
      streams.insert(stream);
    }
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(kMaxBodyBytes);
      stream->expires_after(kIoTimeout);
      auto [ec, n] = co_await http::async_read(*stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        std::string_view target = req.target();
        if (target.substr(0, target.find('?')) == "/events") {
          {
            std::lock_guard lock(mu);
            streams.erase(stream);
          }
          co_await eventSocket(std::move(*stream), std::move(req));
          co_return;
        }
        // Upgrades to any other path get 404 and the connection ends.
        auto res = reply(req, http::status::not_found, "not found\n", "text/plain; charset=utf-8");
        res.keep_alive(false);
        co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
        break;
      }
      auto res = co_await handle(req);
      // reply already set Content-Length from the full body, so a HEAD answer keeps the GET length
      // while sending no body.
      if (req.method() == http::verb::head) res.body().clear();
      stream->expires_after(kIoTimeout);
      auto [wec, wn] = co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ec;
    // Half-closes the send side once no more responses will be written.
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    std::lock_guard lock(mu);
    streams.erase(stream);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Each connection gets its own strand, so its session and EventSocket handlers run one at a
      // time even with two I/O threads.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor in stop produces operation_aborted and ends the loop. Other errors
        // are logged and accepting continues.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        log->warn("ui accept", {{"err", ec.message()}});
        continue;
      }
      auto exec = socket.get_executor();
      asio::co_spawn(exec, session(std::move(socket)), asio::detached);
    }
  }
};

UiBridge::UiBridge(std::shared_ptr<Logger> log, std::span<const EmbeddedFile> assets, uint16_t port)
    : impl_(std::make_shared<Impl>()) {
  impl_->log = std::move(log);
  impl_->wantPort = port;
  // With duplicate names, emplace keeps the first file.
  for (const auto& f : assets) impl_->assets.emplace(std::string(f.name), f.bytes);
}

// stop returns early if it already ran, so an explicit stop followed by destruction does the work
// once.
UiBridge::~UiBridge() { stop(); }

void UiBridge::addMethod(std::string name, size_t argCount, Method method) {
  // Re-adding a name replaces the earlier binding. methods is not locked, so this must come before
  // start.
  impl_->methods[std::move(name)] = Impl::Bound{argCount, std::move(method)};
}

// Listens on IPv4 loopback only. On any failure the acceptor is closed and the error names the
// requested port.
Status UiBridge::start() {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), impl_->wantPort);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail(Error::system("ui port " + std::to_string(impl_->wantPort), ec));
  }
  impl_->port = acc.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // Each thread holds its own copy of impl_, keeping Impl alive while io runs.
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
  return {};
}

// The flag is set and both sets are swapped out under mu; the closing then happens outside the
// lock, each on its object's executor. If start never ran, there are no threads to join and the
// posted close just stays queued.
void UiBridge::stop() {
  if (!impl_) return;
  std::set<std::shared_ptr<EventSocket>> sockets;
  std::set<std::shared_ptr<beast::tcp_stream>> streams;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    sockets.swap(impl_->sockets);
    streams.swap(impl_->streams);
  }
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& s : sockets) s->close();
  for (auto& s : streams) asio::post(s->get_executor(), [s] { s->close(); });
  // Sessions end once their sockets are closed and the I/O threads return
  // when no work is left; a session waiting for an operation still needs the
  // workers, so they are joined last.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->workers.join();
}

void UiBridge::emit(std::string_view name, const Json& data) {
  // Serialized once and shared by every socket. The lock is held only while each send posts;
  // sockets whose queues are full close themselves.
  auto msg = std::make_shared<const std::string>(dumpCompact(Json{{"name", name}, {"data", data}}));
  std::lock_guard lock(impl_->mu);
  for (auto& s : impl_->sockets) s->send(msg);
}

uint16_t UiBridge::port() const { return impl_->port; }
const std::string& UiBridge::token() const { return impl_->token; }

std::string UiBridge::pageUrl() const {
  // The token sits in the fragment, which browsers do not send in requests, so it stays with the
  // page's script.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

Status UiBridge::writeUiFile(const std::filesystem::path& dir) const {
  // Before start, port is still 0.
  return writeFileOwnerOnly(dir / "ui.json", dumpCompact(Json{{"port", impl_->port}, {"token", impl_->token}}));
}

}  // namespace tandemly
