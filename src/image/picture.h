#pragma once
// The one in-memory picture form of the program: straight (not premultiplied)
// 8-bit RGBA, top row first, rows packed without padding. Every decoder
// produces it and every encoder takes it, so conversions happen only at the
// edges (DIB, PNG, JPEG, BMP).
#include <cstddef>
#include <cstdint>

#include "core/encoding.h"

namespace tandemly {

struct Picture {
  int width = 0;
  int height = 0;
  Bytes pixels;  // width * height * 4 bytes: R, G, B, A per pixel

  size_t stride() const { return static_cast<size_t>(width) * 4; }
  const uint8_t* row(int y) const { return pixels.data() + stride() * static_cast<size_t>(y); }
  uint8_t* row(int y) { return pixels.data() + stride() * static_cast<size_t>(y); }
};

// Limits applied before any decoder allocates pixels, so a hostile header
// cannot make the program reserve gigabytes.
inline constexpr int kMaxPictureSide = 32768;
inline constexpr int64_t kMaxPicturePixels = 100'000'000;

// True when width and height are positive and within the limits above.
inline bool pictureSizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

}  // namespace tandemly
