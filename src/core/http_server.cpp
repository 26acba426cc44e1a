/*
 * Runs the HTTPS server: an accept loop spawns one coroutine per connection, each on its own
 * strand. Each does the TLS handshake, then reads request headers one at a time and hands them to
 * the router's handlers. The mutex mu_ guards the session set, both flags and each session's state
 * and stream pointer; cv_ lets shutdown wait for them to end. Construct, then Start, then
 * Shutdown.
 */
#include "core/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

#include "core/http.h"
#include "core/tls_watchdog.h"

namespace tandemly {
namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

std::optional<IpAddr> toIpAddr(const net::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return IpAddr::V4(b[0], b[1], b[2], b[3]);
  }
  auto b = a.to_v6().to_bytes();
  return IpAddr::FromBytes(std::span<const uint8_t>(b.data(), b.size()));
}

// Accept failures that pass: the process or system is short of
// descriptors or memory for a moment, or a client gave up while queued.
bool temporaryAcceptError(const error_code& ec) {
  // These are retried after a pause; any other accept error ends the loop.
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == std::errc::too_many_files_open_in_system ||
         ec == net::error::connection_reset;
}

}  // namespace

Result<tcp::acceptor> listenTcp(const net::any_io_executor& ex, const tcp::endpoint& at) {
  // The acceptor gets a strand of its own, so closing it from shutdown does not race with the
  // pending accept.
  tcp::acceptor acceptor(net::make_strand(ex));
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return fail(Error::system("socket", ec));
  // A v6 listener also takes IPv4 clients. Failures of this option and the next are not checked,
  // as the next call reuses ec.
  if (at.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(at, ec);
  if (ec) return fail(Error::system("bind", ec));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::system("listen", ec));
  return acceptor;
}

struct HttpServer::Session {
  enum class State { Handshake, Idle, Busy };
  State state = State::Handshake;
  TlsSocket* stream = nullptr;  // set while the session's coroutine owns it
  net::any_io_executor ex;      // the connection's strand
  net::cancellation_signal cancel;
};

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  Impl(tcp::acceptor acceptor, SslCtxPtr tls, std::shared_ptr<const Router> router, std::shared_ptr<Logger> log,
       HttpServerLimits limits)
      : acceptor_(std::move(acceptor)),
        tls_(std::move(tls)),
        router_(std::move(router)),
        log_(std::move(log)),
        limits_(limits) {}

  void start(std::function<void(const Error&)> onServeError) {
    std::lock_guard lock(mu_);
    // Set under the lock before the spawn, so a shutdown right after Start waits for the loop; the
    // completion handler clears it.
    accepting_ = true;
    net::co_spawn(acceptor_.get_executor(), acceptLoop(std::move(onServeError)),
                  [self = shared_from_this()](std::exception_ptr e) {
                    if (e) self->logException(e);
                    std::lock_guard lock(self->mu_);
                    self->accepting_ = false;
                    self->cv_.notify_all();
                  });
  }

  void shutdown(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    std::unique_lock lock(mu_);
    // Only the first call starts the stop; later calls just wait again.
    if (!stopping_) {
      stopping_ = true;
      // Closed on the acceptor's strand, where the accept is pending; that accept then fails and
      // the loop ends.
      net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        error_code ec;
        self->acceptor_.close(ec);
      });
      // Busy sessions finish their request: setState refuses Idle once stopping, so they end after
      // answering.
      for (auto& s : sessions_)
        if (s->state != Session::State::Busy) closeSession(s, false);
    }
    // Waits until grace runs out, or sooner when every session and the accept loop have ended;
    // whatever is left then has its handler cancelled and its socket closed.
    cv_.wait_until(lock, deadline, [&] { return sessions_.empty() && !accepting_; });
    for (auto& s : sessions_) closeSession(s, true);
    // What is left ends at its next step now that its socket is closed.
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return sessions_.empty() && !accepting_; });
  }

  uint16_t port() {
    error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

 private:
  using SessionPtr = std::shared_ptr<Session>;

  // Called with mu_ held; the close runs on the session's strand, where
  // the stream pointer is only cleared when the session ends.
  void closeSession(const SessionPtr& s, bool cancelHandler) {
    // Posted, never run inline: the caller holds mu_, which the lambda takes, and socket
    // operations belong on the session's strand.
    net::post(s->ex, [self = shared_from_this(), s, cancelHandler] {
      // Terminal cancellation reaches the handler's awaited operations through the slot bound when
      // the session was spawned.
      if (cancelHandler) s->cancel.emit(net::cancellation_type::terminal);
      std::lock_guard lock(self->mu_);
      if (s->stream) s->stream->close();
    });
  }

  // False when the server is stopping and the session should end instead.
  bool setState(const SessionPtr& s, Session::State state) {
    std::lock_guard lock(mu_);
    // Once stopping, only Busy may be entered, so a session about to wait for its next request
    // ends instead.
    if (stopping_ && state != Session::State::Busy) return false;
    s->state = state;
    return true;
  }

  void endSession(const SessionPtr& s) {
    std::lock_guard lock(mu_);
    // Cleared under mu_ so that a posted close never touches a stream that has gone out of scope.
    // A second call for the same session, as after a takeover, finds nothing to erase.
    s->stream = nullptr;
    sessions_.erase(s);
    cv_.notify_all();
  }

  void logException(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_->error("connection handler failed", {{"err", ex.what()}});
    } catch (...) {
      log_->error("connection handler failed");
    }
  }

  net::awaitable<void> acceptLoop(std::function<void(const Error&)> onServeError) {
    auto self = shared_from_this();
    // Backoff between retries: 5, 10, 20 ms and so on up to 1000 ms, back to 5 after a success.
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(net::make_strand(acceptor_.get_executor()), kUseTuple);
      if (ec) {
        {
          std::lock_guard lock(mu_);
          // An error after stopping comes from the closed acceptor and ends the loop quietly.
          if (stopping_) co_return;
        }
        if (temporaryAcceptError(ec)) {
          log_->debug("http: accept error; retrying", {{"err", ec.message()}, {"delay", pause}});
          net::steady_timer t(acceptor_.get_executor(), pause);
          co_await t.async_wait(kUseTuple);
          pause = std::min(pause * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (onServeError) onServeError(Error::system("accept", ec));
        co_return;
      }
      pause = std::chrono::milliseconds(5);
      auto s = std::make_shared<Session>();
      s->ex = sock.get_executor();
      {
        std::lock_guard lock(mu_);
        if (stopping_) continue;  // the socket closes as it goes out of scope
        sessions_.insert(s);
      }
      auto slot = s->cancel.slot();
      net::co_spawn(s->ex, session(s, std::move(sock)),
                    net::bind_cancellation_slot(slot, [self, s](std::exception_ptr e) {
                      if (e) self->logException(e);
                      self->endSession(s);  // no-op when taken over
                    }));
    }
  }

  net::awaitable<void> session(SessionPtr s, tcp::socket sock) {
    auto self = shared_from_this();
    error_code ec;
    // Only the second call's error survives in ec, which decides below whether the local address
    // is passed on.
    tcp::endpoint remote = sock.remote_endpoint(ec), local = sock.local_endpoint(ec);
    // Each connection gets its own SSL object from the shared context; without one it is dropped.
    SslPtr ssl(SSL_new(tls_.get()));
    if (!ssl) co_return;
    SSL_set_accept_state(ssl.get());
    setLocalAddress(ssl.get(), ec ? std::nullopt : toIpAddr(local.address()));
    TlsSocket stream(std::move(sock), std::move(ssl));
    {
      std::lock_guard lock(mu_);
      // Published under mu_ so closeSession can close it; a stop that came first closes it now,
      // before the handshake.
      s->stream = &stream;
      if (stopping_) stream.close();
    }

    {
      // The watchdog's callback closes the stream; the inner block limits the watchdog to the
      // handshake.
      Watchdog limit(stream.get_executor(), limits_.tlsHandshake, [&stream] { stream.close(); });
      std::tie(ec) = co_await stream.async_handshake(kUseTuple);
    }
    if (ec) {
      log_->debug("http: TLS handshake error", {{"addr", remote.address().to_string()}, {"err", ec.message()}});
      stream.close();
      co_return;
    }

    // Kept across requests: it may already hold bytes of the next request sent behind this one.
    beast::flat_buffer buffer;
    for (;;) {
      if (!setState(s, Session::State::Idle)) break;
      http::request_parser<http::empty_body> parser;
      parser.header_limit(std::uint32_t(limits_.headerBytes));
      // Bodies are read, with the handler's own limit, by ReadBody only.
      parser.body_limit(boost::none);
      {
        // The same limit covers the idle wait for the next request, since the read starts before
        // any byte arrives.
        Watchdog limit(stream.get_executor(), limits_.requestHeader, [&stream] { stream.close(); });
        std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
      }
      if (ec) {
        co_await refuse(stream, ec);
        break;
      }
      setState(s, Session::State::Busy);
      // A handler that takes the connection over (a WebSocket) owns it
      // from then on: the server neither waits for it nor closes it.
      HttpExchange ex(stream, buffer, parser, remote, local, [this, s] { endSession(s); });
      co_await dispatch(ex);
      // The stream has been moved out, so it is neither closed nor touched again.
      if (ex.TakenOver()) co_return;
      if (!ex.Responded()) co_await ex.Respond(HttpResponse(http::status::ok, 11));
      if (!ex.Reusable()) break;
    }
    stream.close();
  }

  // A request that cannot be read gets the standard refusal when there is
  // still someone to tell; the connection then closes.
  net::awaitable<void> refuse(TlsSocket& stream, const error_code& ec) {
    http::status status;
    // A header over the limit gets 431; any other parse error of Beast's HTTP category gets 400,
    // except end_of_stream and partial_message, which mean the client left.
    if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
    else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message)
      status = http::status::bad_request;
    else co_return;  // the peer went away, or time ran out
    log_->debug("http: bad request", {{"err", ec.message()}});
    HttpResponse res(status, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::to_string(int(status)) + " " + std::string(http::obsolete_reason(status));
    res.prepare_payload();
    Watchdog limit(stream.get_executor(), std::chrono::seconds(5), [&stream] { stream.close(); });
    co_await http::async_write(stream, res, kUseTuple);
  }

  net::awaitable<void> dispatch(HttpExchange& ex) {
    auto match = router_->Route(ex.Path());
    if (match.handler) {
      co_await (*match.handler)(ex);
      co_return;
    }
    if (!match.redirect.empty()) {
      std::string location = match.redirect;
      // The query is carried over: a redirect to /b for /a?x=1 goes to /b?x=1.
      if (!ex.RawQuery().empty()) location += "?" + std::string(ex.RawQuery());
      HttpResponse res(http::status::moved_permanently, 11);
      res.set(http::field::location, location);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      co_await ex.Respond(std::move(res));
      co_return;
    }
    co_await ex.Respond(textResponse(ex.Request(), http::status::not_found, "404 page not found"));
  }

  tcp::acceptor acceptor_;
  SslCtxPtr tls_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Logger> log_;
  HttpServerLimits limits_;

  std::mutex mu_;  // guards everything below and every Session's state and stream
  std::condition_variable cv_;
  // Every live session, from accept until it ends or is taken over.
  std::set<SessionPtr> sessions_;
  bool stopping_ = false;
  bool accepting_ = false;
};

HttpServer::HttpServer(tcp::acceptor acceptor, SslCtxPtr tls, std::shared_ptr<const Router> router,
                       std::shared_ptr<Logger> log, HttpServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(tls), std::move(router), std::move(log), limits)) {
  // Read once here, so the port is known before Start, e.g. when the acceptor was bound to port 0.
  port_ = impl_->port();
}

HttpServer::~HttpServer() = default;

void HttpServer::Start(std::function<void(const Error&)> onServeError) { impl_->start(std::move(onServeError)); }

void HttpServer::Shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

}  // namespace tandemly
