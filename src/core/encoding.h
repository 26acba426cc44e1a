#pragma once
// Hexadecimal and Base64 (RFC 4648 section 4, standard alphabet, padded).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandemly {

using Bytes = std::vector<uint8_t>;

std::string hexEncode(std::span<const uint8_t> bytes);  // lower case
Result<Bytes> hexDecode(std::string_view text);         // either case; even length

std::string base64Encode(std::span<const uint8_t> bytes);
// Strict: the length must be a multiple of 4, padding only at the end, and
// every other character from the standard alphabet (no blanks or line breaks).
Result<Bytes> base64Decode(std::string_view text);

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tandemly
