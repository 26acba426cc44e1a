/*
 * Builds the two public download routes from one helper. Each handler answers any request with 200
 * in the request's HTTP version. It sets the given content type and an attachment disposition
 * naming the file. The body comes from calling body() on every request.
 */
#include "core/engine_routes.h"

#include "core/ca.h"
#include "core/http.h"

namespace tandemly {
namespace {

// Both downloads need no group key: the certificate is public.
std::shared_ptr<const HttpHandler> download(std::function<std::string()> body, std::string contentType,
                                            std::string fileName) {
  return std::make_shared<HttpHandler>(
      [body = std::move(body), contentType = std::move(contentType),
       disposition = "attachment; filename=\"" + fileName + "\""](HttpExchange& ex) -> net::awaitable<void> {
        HttpResponse res(http::status::ok, ex.Request().version());
        res.set(http::field::content_type, contentType);
        res.set(http::field::content_disposition, disposition);
        res.body() = body();
        co_await ex.Respond(std::move(res));
      });
}

}  // namespace

std::shared_ptr<const HttpHandler> caCertificateRoute(std::shared_ptr<const certAuthority> ca) {
  // The DER bytes are copied into the string body through asText.
  return download([ca] { return std::string(asText(ca->CertDER())); }, "application/x-x509-ca-cert", "Tandemly.cer");
}

std::shared_ptr<const HttpHandler> mobileconfigRoute(std::shared_ptr<const certAuthority> ca) {
  // Made afresh per request; it depends only on the CA certificate.
  return download([ca] { return ca->mobileconfig(); }, "application/x-apple-aspen-config", "Tandemly.mobileconfig");
}

}  // namespace tandemly
