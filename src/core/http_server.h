#pragma once
// The engine's HTTPS server: accepts TLS connections, reads requests and
// hands each to the handler its route names. Connections are tracked so
// that Shutdown can close idle ones at once and give busy ones a grace.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/error.h"
#include "core/log.h"
#include "core/router.h"
#include "core/tls_context.h"

namespace tandemly {

// Opens a listening socket on a strand of ex (which the server's accept
// loop needs). The error text is the failing step and the system's reason.
Result<boost::asio::ip::tcp::acceptor> listenTcp(const boost::asio::any_io_executor& ex,
                                                 const boost::asio::ip::tcp::endpoint& at);

struct HttpServerLimits {
  size_t headerBytes = 16 * 1024;  // larger request headers get 431
  // A connection must finish its TLS handshake, and an idle connection send
  // its next request header, within these; request bodies and responses
  // have no limit here, so long transfers and WebSockets are not cut off.
  std::chrono::seconds tlsHandshake{30};
  std::chrono::seconds requestHeader{120};
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, SslCtxPtr tls, std::shared_ptr<const Router> router,
             std::shared_ptr<Logger> log, HttpServerLimits limits = {});
  ~HttpServer();

  // Starts accepting. onServeError gets the reason when serving ends other
  // than through Shutdown.
  void Start(std::function<void(const Error&)> onServeError);

  // Closes the listener and idle connections at once, lets busy requests
  // run until grace has passed, then cuts them off, and returns when every
  // connection has ended. Connections taken over by a handler (WebSockets)
  // are not waited for. Blocks: never call it from the server's threads.
  void Shutdown(std::chrono::milliseconds grace);

  uint16_t Port() const { return port_; }

 private:
  struct Session;
  class Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace tandemly
