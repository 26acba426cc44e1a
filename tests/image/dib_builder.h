#pragma once
// Builds DIB blocks field by field for the decoder tests.
#include <cstdint>
#include <vector>

#include "core/encoding.h"

namespace tandemly::testing {

struct DIBFields {
  uint32_t headerSize = 40;
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bitsPerPixel = 32;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  // Written at 40..55 when the header is large enough, or right after a
  // 40-byte header when masksAfterHeader is set (BI_BITFIELDS).
  uint32_t masks[4] = {0, 0, 0, 0};
  bool masksAfterHeader = false;
};

inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Header (+ masks) + colourCount zero table entries + pixels.
inline Bytes makeDIB(const DIBFields& f, const Bytes& pixels) {
  Bytes b(f.headerSize, 0);
  put32(b, 0, f.headerSize);
  put32(b, 4, uint32_t(f.width));
  put32(b, 8, uint32_t(f.height));
  b[12] = 1;
  b[14] = uint8_t(f.bitsPerPixel);
  b[15] = uint8_t(f.bitsPerPixel >> 8);
  put32(b, 16, f.compression);
  put32(b, 32, f.coloursUsed);
  if (f.masksAfterHeader) b.resize(52, 0);
  for (int i = 0; i < 4; ++i)
    if (40 + 4 * size_t(i) + 4 <= b.size() && (f.headerSize >= 56 || (i < 3 && f.masksAfterHeader)))
      put32(b, 40 + 4 * size_t(i), f.masks[i]);
  b.resize(b.size() + 4 * size_t(f.coloursUsed), 0);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

}  // namespace tandemly::testing
