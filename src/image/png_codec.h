#pragma once
// PNG through libpng. Encoding favours speed: every picture copied on this
// computer is encoded once, so the fastest zlib level is used.
//
// All functions are pure and safe to call from any thread.
#include <cstdint>
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

bool looksLikePNG(std::span<const uint8_t> bytes);

struct PNGHeader {
  int width = 0;
  int height = 0;
};

// Reads the signature and the IHDR chunk only (type, length, CRC and field
// values checked); the rest of the data is not looked at.
Result<PNGHeader> readPNGHeader(std::span<const uint8_t> bytes);

// Decodes any PNG (palette, grey, 16-bit, interlaced) to 8-bit RGBA. Pictures
// over the size limits of picture.h are refused before pixels are allocated.
Result<Picture> decodePNG(std::span<const uint8_t> bytes);

// Encodes at zlib level 1 with the Sub row filter. An opaque picture is
// written as RGB, which makes the file and the work a quarter smaller.
Result<Bytes> encodePNG(const Picture& picture);

}  // namespace tandemly
