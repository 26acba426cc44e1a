#pragma once
// One request on the engine's HTTPS server, as a route handler sees it.
// Includes Beast: only for the files that implement handlers.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/tls_socket.h"

namespace tandemly {

namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequestHeader = http::request<http::empty_body>;
using HttpResponse = http::response<http::string_body>;

// The request's header has been read; its body (if any) has not.
class HttpExchange {
 public:
  // onTakeover runs when a handler takes the connection over.
  HttpExchange(TlsSocket& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser,
               tcp::endpoint remote, tcp::endpoint local, std::function<void()> onTakeover = {});

  const HttpRequestHeader& Request() const { return parser_.get(); }
  // The path of the target, percent-decoded; the query is not part of it.
  const std::string& Path() const { return path_; }
  // The raw query after "?", or empty.
  std::string_view RawQuery() const { return query_; }
  const tcp::endpoint& Remote() const { return remote_; }
  const tcp::endpoint& Local() const { return local_; }

  // Reads the whole body, refusing more than limit bytes. At most once.
  net::awaitable<Result<std::string>> ReadBody(size_t limit);
  // The same into storage, which only ever grows, so that a buffer kept
  // for the next request is neither allocated nor filled again. The answer
  // is the body's part of storage.
  net::awaitable<Result<std::span<uint8_t>>> ReadBodyInto(Bytes& storage, size_t limit);
  // Writes the response (headers only for HEAD). Content-Length and
  // keep-alive are filled in. At most once.
  net::awaitable<Status> Respond(HttpResponse res);

  // A response streamed in pieces, instead of Respond. StartBody writes the
  // header: with a Content-Length the body is sent as is, without one it is
  // sent chunked (HTTP/1.0: it ends with the connection). Each WriteBody
  // leaves at once, so a reader sees every piece as it is written. A body
  // that is not ended, or shorter than announced, closes the connection,
  // so that the reader sees it cut short. For HEAD only the header goes.
  net::awaitable<Status> StartBody(http::response_header<> header);
  net::awaitable<Status> WriteBody(net::const_buffer data);
  net::awaitable<Status> EndBody();

  // The client's socket, for a handler that must notice the client going
  // away while it waits for something else (see watchClientGone).
  TlsSocket& Stream() { return stream_; }

  // Protocol upgrades: the handler takes the connection over, with any
  // bytes already read past the header in Buffer(). The server then
  // forgets the connection; it neither waits for it nor closes it.
  TlsSocket TakeStream();
  beast::flat_buffer& Buffer() { return buffer_; }

  bool Responded() const { return responded_; }
  bool TakenOver() const { return takenOver_; }
  // True when the connection may carry another request.
  bool Reusable() const;

 private:
  net::awaitable<Status> readDeclared(std::span<uint8_t> out);

  TlsSocket& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& parser_;
  tcp::endpoint remote_, local_;
  std::string path_;
  std::string query_;
  bool bodyRead_ = false;
  bool responded_ = false;
  bool takenOver_ = false;
  bool closeAfter_ = false;
  bool chunked_ = false;
  bool headOnly_ = false;
  std::optional<uint64_t> remaining_;  // streamed body bytes still announced
  std::function<void()> onTakeover_;
};

// A route handler. A handler that neither responds nor takes the
// connection over gets an empty 200 answer.
class HttpHandler {
 public:
  using Fn = std::function<net::awaitable<void>(HttpExchange&)>;
  explicit HttpHandler(Fn fn) : fn_(std::move(fn)) {}
  net::awaitable<void> operator()(HttpExchange& ex) const { return fn_(ex); }

 private:
  Fn fn_;
};

// A response with a plain-text body, as the standard library's error
// helper writes it: the text and a line feed.
HttpResponse textResponse(const HttpRequestHeader& req, http::status status, std::string_view text);

// Percent-decoding of a URL path; none for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw);

}  // namespace tandemly
