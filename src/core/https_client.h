#pragma once
// The engine's HTTPS client for file transfer (relaying and fetching
// blobs). Each exchange opens its own connection; there is no overall time
// limit, so a long download is bounded only by whoever can abort it, but
// the response header must arrive within the header limit.
//
// The server must present a certificate of the group's authority: chunks
// are sealed anyway, but a stranger on the network should not be able to
// stand in for a computer of the group and waste our time and bandwidth.
//
// Thread safety: the client is immutable and may be shared. An exchange
// runs on the executor of the coroutine that opened it; AbortSwitch::Fire
// may be called from any thread.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/tls_context.h"
#include "core/tls_socket.h"

typedef struct x509_st X509;

namespace tandemly {

// Ends an exchange from outside (a cancelled download, a client that went
// away, a stopping engine). Fire before the exchange starts makes it fail
// at once.
class AbortSwitch {
 public:
  void Fire();
  bool Fired() const;
  // Installs what Fire does; runs it at once (and answers false) when Fire
  // came first. Clear before the things the action touches go away.
  bool Arm(std::function<void()> action);
  void Clear();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> action_;
};

// One response being read: its status and header, then its body in pieces.
class HttpsResponse {
 public:
  ~HttpsResponse();
  unsigned Status() const;
  // "404 Not Found": the code and the reason phrase as the server wrote it.
  std::string StatusLine() const;
  // The named header's value; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  std::optional<uint64_t> ContentLength() const;

  // Up to buf.size() body bytes; 0 at the end of the body.
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf);
  // Exactly buf.size() body bytes; a body that ends first gives
  // "unexpected EOF".
  boost::asio::awaitable<tandemly::Status> ReadFull(std::span<uint8_t> buf);

 private:
  friend class HttpsClient;
  struct Conn;
  explicit HttpsResponse(std::shared_ptr<Conn> c);
  std::shared_ptr<Conn> c_;
};

struct HttpsClientOptions {
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
};

class HttpsClient {
 public:
  // Trusts servers whose chain ends in ca (the group's authority).
  static Result<std::shared_ptr<HttpsClient>> New(X509* ca, HttpsClientOptions options = {});

  // GET https://addr + target ("host:port", "/path?query"): connects,
  // sends the request and reads the response header. abort ends the
  // exchange at any stage, the body reading included, until the response
  // is destroyed. Errors: "connect: ...", "tls: ...", "timeout awaiting
  // response headers", "aborted", and the like.
  boost::asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> Get(std::string addr, std::string target,
                                                                     std::shared_ptr<AbortSwitch> abort);

 private:
  HttpsClient() = default;
  SslCtxPtr ctx_;
  HttpsClientOptions options_;
};

}  // namespace tandemly
