#pragma once
// JPEG decoding through libjpeg-turbo's TurboJPEG interface (the encoder is
// in jpeg_encode.h).
//
// All functions are safe to call from any thread.
#include <cstdint>
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

bool looksLikeJPEG(std::span<const uint8_t> bytes);

struct JPEGHeader {
  int width = 0;
  int height = 0;
};

// Reads the picture's size from its frame header, without decoding.
Result<JPEGHeader> readJPEGHeader(std::span<const uint8_t> bytes);

// Decodes to opaque RGBA (the library converts YCbCr with the standard JPEG
// formula). Pictures over the size limits of picture.h are refused before
// pixels are allocated.
//
// With a minimum size, the picture is decoded at the smallest of the
// library's reduced DCT scales (1/8, 1/4, ...) that still gives at least
// minWidth x minHeight pixels, full size when none does or without a
// minimum: much less work when only a small copy is wanted.
Result<Picture> decodeJPEG(std::span<const uint8_t> bytes, int minWidth = 0, int minHeight = 0);

}  // namespace tandemly
