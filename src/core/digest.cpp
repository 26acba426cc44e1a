/*
 * Hashes a byte span with OpenSSL's one-shot SHA256 and returns the digest as lower-case hex.
 */
#include "core/digest.h"

#include <openssl/sha.h>

#include <array>

#include "core/encoding.h"

namespace tandemly {

std::string sha256Hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return hexEncode(digest);
}

}  // namespace tandemly
