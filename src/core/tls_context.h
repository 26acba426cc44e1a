#pragma once
// OpenSSL contexts for the engine's HTTPS server and the node's outgoing
// connections.
#include <memory>
#include <optional>

#include "core/ca_net.h"
#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tandemly {

class certAuthority;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Server side: the certificate is chosen per handshake by
// ca->GetCertificate with the local address given to setLocalAddress.
Result<SslCtxPtr> makeServerTlsContext(std::shared_ptr<certAuthority> ca);

// Client side for node connections: the server's certificate is not
// verified, since group membership is proved by the sealed hello.
Result<SslCtxPtr> makeClientTlsContext();

// TLS works on the bare socket, so the certificate callback cannot ask the
// connection for its address: the server stores it with the SSL object
// before the handshake.
void setLocalAddress(SSL* ssl, const std::optional<IpAddr>& local);
std::optional<IpAddr> localAddressOf(SSL* ssl);

}  // namespace tandemly
