/*
 * Implements the client side of a file-transfer exchange: a TLS context that trusts only the given
 * authority, one GET per connection, and reading the response body in pieces. Get resolves,
 * connects, handshakes, sends the request and reads the header under one watchdog limit per stage,
 * then returns an HttpsResponse that shares the connection state (Conn). The caller reads the body
 * through ReadSome or ReadFull on the same executor. An armed AbortSwitch posts Conn::close to
 * that executor; the response's destructor disarms it.
 */
#include "core/https_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/ca_net.h"
#include "core/ca_x509.h"
#include "core/http.h"
#include "core/tls_watchdog.h"

namespace tandemly {
namespace {

// Completion token that returns the error code alongside the results instead of throwing, so each
// step checks ec itself and can tell an abort or a timeout from a network failure.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

}  // namespace

void AbortSwitch::Fire() {
  // The action is moved out under the lock and run after releasing it, so it runs at most once and
  // may block or take other locks without holding mu_.
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    action = std::move(action_);
  }
  if (action) action();
}

bool AbortSwitch::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool AbortSwitch::Arm(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      action_ = std::move(action);
      return true;
    }
  }
  // Run outside the lock as in Fire; fired_ stays true, so a later Fire returns early and does
  // nothing.
  action();
  return false;
}

void AbortSwitch::Clear() {
  std::lock_guard lock(mu_);
  action_ = nullptr;
}

struct HttpsResponse::Conn {
  explicit Conn(const net::any_io_executor& ex) : resolver(ex), sock(ex) {}

  // On the exchange's executor only.
  void close() {
    // The header watchdog also reaches this through closeIt, so aborted is true after a timeout as
    // well; the pending operation's error is then reported as aborted or timed out, not as a
    // socket failure.
    aborted = true;
    resolver.cancel();
    error_code ec;
    // Once the TLS stream exists the socket has been moved into it, so the stream is what must be
    // closed; before that the plain socket is closed and its error ignored.
    if (stream) stream->close();
    else sock.close(ec);
  }

  tcp::resolver resolver;
  tcp::socket sock;
  std::optional<TlsSocket> stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::shared_ptr<AbortSwitch> abort;
  bool aborted = false;
  // Body bytes still to come when the length was declared: such a body is
  // read straight from the stream, as much as has arrived per operation,
  // instead of 64 KiB at a time through the parser.
  std::optional<uint64_t> left;
};

HttpsResponse::HttpsResponse(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

HttpsResponse::~HttpsResponse() {
  if (c_->abort) c_->abort->Clear();
  if (c_->stream) c_->stream->close();
}

unsigned HttpsResponse::Status() const { return c_->parser.get().result_int(); }

std::string HttpsResponse::StatusLine() const {
  return std::to_string(Status()) + " " + std::string(c_->parser.get().reason());
}

std::optional<std::string> HttpsResponse::Header(std::string_view name) const {
  const auto& h = c_->parser.get();
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<uint64_t> HttpsResponse::ContentLength() const {
  auto n = c_->parser.content_length();
  return n ? std::optional<uint64_t>(*n) : std::nullopt;
}

net::awaitable<Result<size_t>> HttpsResponse::ReadSome(std::span<uint8_t> buf) {
  if (auto& left = c_->left) {
    // At most the declared bytes still owed: with 64 KiB asked and 1000 left, want is 1000; once
    // left reaches 0 the body is complete and 0 is returned.
    size_t want = size_t(std::min<uint64_t>(buf.size(), *left));
    if (want == 0) co_return size_t(0);
    // Bytes that arrived behind the header sit in the parser's buffer and must be handed out
    // before the stream is read again.
    if (c_->buffer.size() > 0) {
      size_t n = net::buffer_copy(net::buffer(buf.data(), want), c_->buffer.data());
      c_->buffer.consume(n);
      *left -= n;
      co_return n;
    }
    auto [ec, n] = co_await c_->stream->async_read_some(net::buffer(buf.data(), want), kUseTuple);
    if (ec) {
      if (c_->aborted) co_return fail("aborted");
      if (ec == net::error::eof) co_return fail("unexpected EOF");
      co_return fail(Error::system("read", ec));
    }
    *left -= n;
    co_return n;
  }
  auto& p = c_->parser;
  while (!p.is_done() && !buf.empty()) {
    // buffer_body makes the parser write body bytes straight into the caller's memory and lower
    // body.size by what it wrote, so got is the difference.
    auto& body = p.get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await http::async_read_some(*c_->stream, c_->buffer, p, kUseTuple);
    (void)n;
    size_t got = buf.size() - body.size;
    body.data = nullptr;
    // need_buffer only means the caller's span is full, the normal way such a read ends.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (c_->aborted) co_return fail("aborted");
      if (ec == http::error::partial_message || ec == net::error::eof) co_return fail("unexpected EOF");
      co_return fail(Error::system("read", ec));
    }
    // A pass may parse only framing, such as a chunk header, and deliver no body bytes; the loop
    // then reads again until bytes arrive or the parser is done.
    if (got > 0) co_return got;
  }
  co_return size_t(0);
}

net::awaitable<Status> HttpsResponse::ReadFull(std::span<uint8_t> buf) {
  size_t have = 0;
  // ReadSome may return fewer bytes than asked: filling 10 bytes can take reads of 4 and then 6; a
  // 0 before the span is full means the body ended early.
  while (have < buf.size()) {
    auto n = co_await ReadSome(buf.subspan(have));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("unexpected EOF");
    have += *n;
  }
  co_return tandemly::Status{};
}

Result<std::shared_ptr<HttpsClient>> HttpsClient::New(X509* ca, HttpsClientOptions options) {
  std::shared_ptr<HttpsClient> c(new HttpsClient());
  c->options_ = options;
  c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!c->ctx_) return fail(sslError("tls client context"));
  SSL_CTX* ctx = c->ctx_.get();
  // RELEASE_BUFFERS frees buffers while idle; the two write modes let SSL_write report partial
  // progress and retry from a different buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The group's authority is the only trust anchor. Host names are not
  // checked: owners are reached at whatever address they connected from,
  // which their leaf need not list; only a holder of the group key can
  // issue a certificate under this authority.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!ca || X509_STORE_add_cert(store, ca) != 1) return fail(sslError("tls client trust"));
  // With no callback, a chain that does not verify to the stored authority fails the handshake,
  // and the reason stays available through SSL_get_verify_result.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return c;
}

net::awaitable<Result<std::unique_ptr<HttpsResponse>>> HttpsClient::Get(std::string addr, std::string target,
                                                                         std::shared_ptr<AbortSwitch> abort) {
  auto hp = splitHostPort(addr);
  if (!hp || hp->host.empty() || hp->port.empty()) co_return fail("bad address " + addr);
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_shared<HttpsResponse::Conn>(ex);
  c->abort = abort;
  // The connection is closed on its executor; the posted work keeps it alive.
  if (abort && !abort->Arm([ex, weak = std::weak_ptr<HttpsResponse::Conn>(c)] {
        net::post(ex, [weak] {
          if (auto c = weak.lock()) c->close();
        });
      }))
    co_return fail("aborted");
  std::unique_ptr<HttpsResponse> res(new HttpsResponse(c));  // from here, its destructor disarms abort

  // Given to each Watchdog so the connection is closed when its limit passes; the pending step
  // then fails and limit.Fired() tells the checks below that the time limit caused it.
  auto closeIt = [c] { c->close(); };
  error_code ec;
  bool timedOut = false;
  {
    Watchdog limit(ex, options_.headerTimeout, closeIt);
    auto [rec, endpoints] = co_await c->resolver.async_resolve(hp->host, hp->port, kUseTuple);
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await net::async_connect(c->sock, endpoints, kUseTuple);
    if (!ec && !c->aborted) {
      SslPtr ssl(SSL_new(ctx_.get()));
      if (!ssl) co_return fail(sslError("tls"));
      SSL_set_connect_state(ssl.get());
      if (!IpAddr::Parse(hp->host)) SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str());
      c->stream.emplace(std::move(c->sock), std::move(ssl));
      std::tie(ec) = co_await c->stream->async_handshake(kUseTuple);
      // A failure not caused by an abort or the limit is explained by the certificate check when
      // that failed, otherwise by the TLS error itself.
      if (ec && !c->aborted && !limit.Fired()) {
        long verify = SSL_get_verify_result(c->stream->native_handle());
        if (verify != X509_V_OK) co_return fail(std::string("tls: certificate: ") + X509_verify_cert_error_string(verify));
        co_return fail("tls: " + ec.message());
      }
    }
    timedOut = limit.Fired();
  }
  // Checked before aborted, since the watchdog's close sets aborted too.
  if (timedOut) co_return fail("timeout connecting to " + addr);
  if (c->aborted) co_return fail("aborted");
  if (ec) co_return fail("connect " + addr + ": " + ec.message());

  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, addr);
  req.set(http::field::user_agent, "tandemly");
  req.keep_alive(false);
  {
    // Body sizes are known from the offers; the header alone is bounded.
    c->parser.body_limit(boost::none);
    Watchdog limit(ex, options_.headerTimeout, closeIt);
    std::tie(ec, std::ignore) = co_await http::async_write(*c->stream, req, kUseTuple);
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read_header(*c->stream, c->buffer, c->parser, kUseTuple);
    timedOut = limit.Fired();
  }
  if (timedOut) co_return fail("timeout awaiting response headers");
  if (c->aborted) co_return fail("aborted");
  if (ec) co_return fail("request " + addr + ": " + ec.message());
  // Only a declared, unchunked body not yet complete takes the direct path in ReadSome; a length
  // of 0 leaves the parser done, so left stays empty and the first ReadSome returns 0.
  if (auto n = c->parser.content_length(); n && !c->parser.chunked() && !c->parser.is_done()) c->left = *n;
  co_return res;
}

}  // namespace tandemly
