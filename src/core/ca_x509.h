#pragma once
// OpenSSL X.509 plumbing of the certificate authority (internal).
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ca.h"

namespace tandemly {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The first error on OpenSSL's queue as text (the queue is cleared), for
// error messages: what + ": " + reason.
Error sslError(std::string_view what);

// Issues a leaf for ips and the host label, valid from now - 1 hour to
// now + 398 days, signed by the CA with a random nonce.
Result<std::shared_ptr<const TlsCertificate>> issueLeaf(X509* caCert, const CaKey& caKey,
                                                        const std::vector<IpAddr>& ips, const std::string& label,
                                                        std::chrono::system_clock::time_point now);

// The leaf as stored: its chain as "CERTIFICATE" blocks, then its key as a
// PKCS #8 "PRIVATE KEY" block.
Result<std::string> leafPem(const TlsCertificate& leaf);
// A stored leaf, accepted only when its first certificate is signed by ca
// and matches the key; the chain presented is always leaf then ca.
Result<std::shared_ptr<const TlsCertificate>> parseLeafPem(std::string_view pem, X509* ca);

std::chrono::system_clock::time_point certNotAfter(X509* cert);

}  // namespace tandemly
