#include "core/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/ca.h"
#include "core/ca_x509.h"

namespace tandemly {

void SslCtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

namespace {

void freeLocal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::optional<IpAddr>*>(ptr);
}
void freeCa(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<certAuthority>*>(ptr);
}

int localIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLocal);
  return index;
}
int caIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCa);
  return index;
}

// Shared by both sides: idle connections give their buffers back, and a
// write may complete in parts and be retried from a moved buffer, as the
// stream's write operation does.
void commonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
}

int chooseCertificate(SSL* ssl, void*) {
  auto* ca = static_cast<std::shared_ptr<certAuthority>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), caIndex()));
  if (!ca || !*ca) return 0;
  auto cert = (*ca)->GetCertificate(localAddressOf(ssl));
  if (!cert) return 0;  // this handshake fails; the next one tries again
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain || !sk_X509_push(chain, (*cert)->ca.get())) {
    sk_X509_free(chain);
    return 0;
  }
  // Takes its own references to all three.
  int ok = SSL_use_cert_and_key(ssl, (*cert)->leaf.get(), (*cert)->key.get(), chain, 1);
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

}  // namespace

void setLocalAddress(SSL* ssl, const std::optional<IpAddr>& local) {
  delete static_cast<std::optional<IpAddr>*>(SSL_get_ex_data(ssl, localIndex()));
  SSL_set_ex_data(ssl, localIndex(), new std::optional<IpAddr>(local));
}

std::optional<IpAddr> localAddressOf(SSL* ssl) {
  auto* local = static_cast<std::optional<IpAddr>*>(SSL_get_ex_data(ssl, localIndex()));
  return local ? *local : std::nullopt;
}

Result<SslCtxPtr> makeServerTlsContext(std::shared_ptr<certAuthority> ca) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(sslError("tls server context"));
  commonOptions(ctx.get());
  // Nothing is kept per session on the server: resumption uses tickets only.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (!SSL_CTX_set_ex_data(ctx.get(), caIndex(), new std::shared_ptr<certAuthority>(std::move(ca))))
    return fail(sslError("tls server context"));
  SSL_CTX_set_cert_cb(ctx.get(), chooseCertificate, nullptr);
  return ctx;
}

Result<SslCtxPtr> makeClientTlsContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(sslError("tls client context"));
  commonOptions(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

}  // namespace tandemly
