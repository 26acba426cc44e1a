#pragma once
// The content hash of pictures and files on the wire: SHA-256 as 64
// lower-case hex digits.
#include <cstdint>
#include <span>
#include <string>

namespace tandemly {

std::string sha256Hex(std::span<const uint8_t> bytes);

}  // namespace tandemly
