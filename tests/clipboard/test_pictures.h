#pragma once
// Pictures and PNG blocks shared by the clipboard tests.
#include <cstring>

#include "core/encoding.h"
#include "image/picture.h"
#include "image/png_codec.h"

namespace tandemly::testing {

// A w x h picture whose pixels depend on seed, with some transparency.
inline Picture testPicture(int w, int h, int seed = 0) {
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(p.stride() * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p.row(y) + 4 * x;
      px[0] = uint8_t(x * 3 + seed);
      px[1] = uint8_t(y * 5 + seed * 7);
      px[2] = uint8_t((x + y) * 11);
      px[3] = uint8_t(x % 4 == 0 ? 128 : 255);
    }
  return p;
}

inline Bytes pngOf(const Picture& p) { return *encodePNG(p); }

// A block of exactly size bytes that starts with a valid PNG signature and
// IHDR for w x h; what follows is filler. Enough for every size rule that
// reads only the header.
inline Bytes pngHeaderPadded(int w, int h, size_t size) {
  Bytes real = pngOf(testPicture(w, h));
  Bytes out(size, 0);
  std::memcpy(out.data(), real.data(), 33);
  return out;
}

}  // namespace tandemly::testing
