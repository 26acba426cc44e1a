#pragma once
// The fingerprint by which the watcher recognises a picture it wrote itself
// after the clipboard re-encoded it: 64 x 64 evenly spread samples and the
// size, hashed. Cheap whatever the picture's size.
#include <array>
#include <cstdint>

#include "image/picture.h"

namespace tandemly {

struct ImagePrint {
  int w = 0;
  int h = 0;
  std::array<uint8_t, 32> sum{};  // SHA-256

  friend bool operator==(const ImagePrint&, const ImagePrint&) = default;
};

// w, h and SHA-256 over the samples (row i, column j of the 64 x 64 grid at
// x = w(2j+1)/128, y = h(2i+1)/128: the high bytes of the 16-bit
// alpha-premultiplied red, green, blue, alpha), then w and h as 64-bit
// big-endian. An empty picture has an all-zero sum. Thread-safe.
ImagePrint fingerprint(const Picture& picture);

}  // namespace tandemly
