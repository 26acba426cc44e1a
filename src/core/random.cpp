/*
 * Wraps OpenSSL's RAND_bytes: the raw form reports failure as an error, while the hex form aborts.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "core/log.h"

namespace tandemly {

Result<Bytes> randomBytes(size_t n) {
  Bytes out(n);
  // With n = 0, OpenSSL is not called and the result is an empty buffer.
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail("random source failed");
  return out;
}

std::string randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) {
    plainLog("fatal: random source failed");
    std::abort();
  }
  return hexEncode(*bytes);
}

}  // namespace tandemly
