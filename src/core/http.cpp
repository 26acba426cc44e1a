/*
 * Implements HttpExchange, one request whose header the server has read. The constructor splits
 * the target into a decoded path and a raw query. The body is read at most once, through Beast's
 * parser or straight into a buffer. The response goes out whole through Respond or in pieces
 * through StartBody, WriteBody and EndBody. The flags bodyRead_, closeAfter_ and takenOver_ feed
 * Reusable, which sets keep-alive on each response and tells the server whether to read another
 * request.
 */
#include "core/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

namespace tandemly {
namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each %XX becomes one byte, e.g. "/a%20b" gives "/a b"; "+" is kept as is, unlike in a query.
std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Fewer than two characters after % is malformed: for "%4", i is 0 and 2 is not below the size
    // of 2.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

HttpExchange::HttpExchange(TlsSocket& stream, beast::flat_buffer& buffer,
                           http::request_parser<http::empty_body>& parser, tcp::endpoint remote, tcp::endpoint local,
                           std::function<void()> onTakeover)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      remote_(remote),
      local_(local),
      onTakeover_(std::move(onTakeover)) {
  std::string_view target = parser_.get().target();
  // An absolute-form target ("https://host/path") routes by its path.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) query_ = std::string(target.substr(q + 1));
  auto path = unescapePath(target.substr(0, q));
  // A malformed escape is kept as written: it matches no route but "/".
  path_ = path ? *path : std::string(target.substr(0, q));
}

// A body left unread would be parsed as the next request, so reuse needs the body consumed or
// absent, besides keep-alive and no forced close.
bool HttpExchange::Reusable() const {
  return !takenOver_ && !closeAfter_ && parser_.get().keep_alive() && (bodyRead_ || parser_.is_done());
}

net::awaitable<Result<std::string>> HttpExchange::ReadBody(size_t limit) {
  if (bodyRead_) co_return fail("body already read");
  // Set before any check, so a second call fails even when the first one did.
  bodyRead_ = true;
  if (parser_.is_done()) co_return std::string();
  // The header was read without a body limit: a declared length is
  // checked here, a chunked body as it arrives.
  if (auto n = parser_.content_length(); n && *n > limit) {
    // The oversized body stays unread on the wire, so the connection must close.
    closeAfter_ = true;
    co_return fail("request body too large");
  }
  if (auto n = parser_.content_length(); n && !parser_.chunked()) {
    std::string out(size_t(*n), '\0');
    if (auto st = co_await readDeclared(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())); !st)
      co_return fail(st.error());
    co_return out;
  }
  // Moves the header parser's state into a string-body parser, which reads the rest, starting with
  // bytes already in buffer_, and enforces limit while a chunked body arrives.
  http::request_parser<http::string_body> body(std::move(parser_));
  body.body_limit(limit);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, body, kUseTuple);
  (void)n;
  if (ec) {
    closeAfter_ = true;
    if (ec == http::error::body_limit) co_return fail("request body too large");
    co_return fail(Error::system("read body", ec));
  }
  co_return std::move(body.get().body());
}

net::awaitable<Result<std::span<uint8_t>>> HttpExchange::ReadBodyInto(Bytes& storage, size_t limit) {
  auto n = parser_.content_length();
  // Any case other than a first read of a declared, unchunked body goes through ReadBody and is
  // copied into storage; a second call fails through ReadBody's check.
  if (bodyRead_ || parser_.is_done() || !n || parser_.chunked()) {
    // Chunked bodies (and the errors) take the parser's way.
    auto body = co_await ReadBody(limit);
    if (!body) co_return fail(body.error());
    if (storage.size() < body->size()) storage.resize(body->size());
    std::copy(body->begin(), body->end(), storage.begin());
    co_return std::span<uint8_t>(storage.data(), body->size());
  }
  bodyRead_ = true;
  if (*n > limit) {
    closeAfter_ = true;
    co_return fail("request body too large");
  }
  // Storage only grows: a 2 MiB buffer holding a 1 MiB body gives a span over its first 1 MiB
  // without allocating.
  if (storage.size() < *n) storage.resize(size_t(*n));
  std::span<uint8_t> out(storage.data(), size_t(*n));
  if (auto st = co_await readDeclared(out); !st) co_return fail(st.error());
  co_return out;
}

// A body of declared length is read straight into place: the parser would
// take it 64 KiB per operation, and every operation costs a trip through
// the scheduler.
net::awaitable<Status> HttpExchange::readDeclared(std::span<uint8_t> out) {
  // Bytes read together with the header come first: with 10 KiB buffered and a 1 MiB body, 10 KiB
  // are copied and the rest is read from the socket.
  size_t have = std::min(buffer_.size(), out.size());
  net::buffer_copy(net::buffer(out.data(), have), buffer_.data());
  buffer_.consume(have);
  if (have < out.size()) {
    auto [ec, got] = co_await net::async_read(stream_, net::buffer(out.data() + have, out.size() - have), kUseTuple);
    (void)got;
    if (ec) {
      closeAfter_ = true;
      co_return fail(Error::system("read body", ec));
    }
  }
  co_return Status{};
}

net::awaitable<Status> HttpExchange::Respond(HttpResponse res) {
  if (responded_) co_return fail("response already written");
  responded_ = true;
  res.version(parser_.get().version());
  // Keep-alive is decided now, so the response to a request whose body went unread announces the
  // close.
  res.keep_alive(Reusable());
  res.prepare_payload();
  error_code ec;
  if (parser_.get().method() == http::verb::head) {
    http::response_serializer<http::string_body> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, kUseTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, res, kUseTuple);
  }
  if (ec) {
    closeAfter_ = true;
    co_return fail(Error::system("write response", ec));
  }
  co_return Status{};
}

net::awaitable<Status> HttpExchange::StartBody(http::response_header<> header) {
  if (responded_) co_return fail("response already written");
  responded_ = true;
  http::response<http::empty_body> res(std::move(header));
  res.version(parser_.get().version());
  headOnly_ = parser_.get().method() == http::verb::head;
  bool reusable = Reusable();
  // A caller's Content-Length must be only digits; remaining_ then counts the body bytes still
  // owed.
  if (auto it = res.find(http::field::content_length); it != res.end()) {
    uint64_t n = 0;
    auto v = it->value();
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (err != std::errc() || end != v.data() + v.size()) co_return fail("bad content length");
    remaining_ = n;
  } else if (res.version() >= 11) {
    res.set(http::field::transfer_encoding, "chunked");
    chunked_ = !headOnly_;
  } else {
    // HTTP/1.0 without a length can end its body only by closing the connection.
    reusable = false;
  }
  res.keep_alive(reusable);
  // Until the body is ended in full, the connection cannot carry another request.
  closeAfter_ = !headOnly_ || !reusable;
  http::response_serializer<http::empty_body> sr(res);
  auto [ec, n] = co_await http::async_write_header(stream_, sr, kUseTuple);
  (void)n;
  if (ec) {
    closeAfter_ = true;
    co_return fail(Error::system("write response", ec));
  }
  co_return Status{};
}

net::awaitable<Status> HttpExchange::WriteBody(net::const_buffer data) {
  // An empty piece is skipped: in a chunked body a zero-length chunk would mark its end.
  if (headOnly_ || data.size() == 0) co_return Status{};
  error_code ec;
  // Checked before writing: with 10 bytes owed, a 12-byte piece fails and nothing is sent.
  if (remaining_ && data.size() > *remaining_) {
    co_return fail("body longer than announced");
  }
  if (chunked_) {
    std::tie(ec, std::ignore) = co_await net::async_write(stream_, http::make_chunk(data), kUseTuple);
  } else {
    std::tie(ec, std::ignore) = co_await net::async_write(stream_, data, kUseTuple);
    if (remaining_) *remaining_ -= data.size();
  }
  if (ec) co_return fail(Error::system("write response", ec));
  co_return Status{};
}

net::awaitable<Status> HttpExchange::EndBody() {
  if (headOnly_) co_return Status{};
  if (chunked_) {
    auto [ec, n] = co_await net::async_write(stream_, http::make_chunk_last(), kUseTuple);
    (void)n;
    if (ec) co_return fail(Error::system("write response", ec));
    chunked_ = false;
  } else if (remaining_ && *remaining_ > 0) {
    co_return fail("body shorter than announced");
  } else if (!remaining_) {
    co_return Status{};  // HTTP/1.0: the body ends with the connection
  }
  // Only a body ended in full frees the connection for another request.
  closeAfter_ = false;
  co_return Status{};
}

TlsSocket HttpExchange::TakeStream() {
  // Set first, so Reusable is false from now on; std::exchange clears the callback so it runs at
  // most once.
  takenOver_ = true;
  if (onTakeover_) std::exchange(onTakeover_, nullptr)();
  return std::move(stream_);
}

HttpResponse textResponse(const HttpRequestHeader& req, http::status status, std::string_view text) {
  HttpResponse res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

}  // namespace tandemly
