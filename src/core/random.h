#pragma once
// The system's cryptographic random source.
#include <cstddef>
#include <string>

#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

Result<Bytes> randomBytes(size_t n);
// 2n lower-case hex digits from n random bytes. The random source failing
// is treated as fatal: there is nothing sensible to go on with.
std::string randomHex(size_t n);

}  // namespace tandemly
