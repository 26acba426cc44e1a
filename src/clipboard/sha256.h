#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace tandemly {

// SHA-256 of bytes (OpenSSL EVP). Thread-safe.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

}  // namespace tandemly
