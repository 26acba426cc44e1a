#pragma once
// The engine's own routes besides the node's "/ws".
#include <memory>

namespace tandemly {

class HttpHandler;
class certAuthority;

// "/tandemly.cer": the group CA certificate in DER, for any method.
std::shared_ptr<const HttpHandler> caCertificateRoute(std::shared_ptr<const certAuthority> ca);
// "/tandemly.mobileconfig": the phone profile, for any method.
std::shared_ptr<const HttpHandler> mobileconfigRoute(std::shared_ptr<const certAuthority> ca);

}  // namespace tandemly
