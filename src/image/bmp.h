#pragma once
// BMP files: a 14-byte file header ("BM", file size, two reserved words, the
// offset of the pixels from the start of the file) followed by a DIB.
#include <cstdint>
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

bool looksLikeBMP(std::span<const uint8_t> bytes);

// Decodes a BMP file with the DIB decoder; the file header's pixel offset is
// honoured. Thread-safe (pure).
Result<Picture> decodeBMP(std::span<const uint8_t> bytes);

}  // namespace tandemly
