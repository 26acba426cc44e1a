#pragma once
// Deterministic ECDSA over NIST P-256 with SHA-256 (RFC 6979): the nonce is
// derived from the private key and the digest, so signing needs no random
// input and the same key signs the same digest to the same bytes. The group
// CA certificate depends on it: every computer of a group must produce it
// byte for byte.
#include <array>
#include <cstdint>
#include <span>

#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

using Scalar256 = std::array<uint8_t, 32>;  // big-endian

// The candidate nonces of RFC 6979 section 3.2 for P-256 and HMAC-SHA-256.
// Next() yields the first candidate, then the ones the RFC draws when a
// candidate is out of range or gives r = 0 or s = 0. A candidate may be 0 or
// at least n; the caller refuses those and asks again.
class Rfc6979Nonces {
 public:
  // d: the private scalar; digest: the SHA-256 of the message.
  Rfc6979Nonces(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest);
  Result<Scalar256> Next();

 private:
  Status init();

  Scalar256 d_{};
  Scalar256 digest_{};
  Scalar256 k_{};
  Scalar256 v_{};
  bool initialised_ = false;
  bool drawn_ = false;
};

struct EcdsaSignature {
  Scalar256 r{};
  Scalar256 s{};
};

// Signs a SHA-256 digest with the scalar d (1 <= d < n) using the RFC 6979
// nonce.
Result<EcdsaSignature> signDeterministicP256(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest);

// The DER form "SEQUENCE { INTEGER r, INTEGER s }" used in X.509 and TLS.
Result<Bytes> ecdsaSignatureDer(const EcdsaSignature& sig);

}  // namespace tandemly
