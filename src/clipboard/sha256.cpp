#include "clipboard/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tandemly {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Fails only when the library cannot allocate; nothing sensible follows.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

}  // namespace tandemly
