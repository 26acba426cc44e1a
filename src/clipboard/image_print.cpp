#include "clipboard/image_print.h"

#include "clipboard/sha256.h"
#include "core/encoding.h"

namespace tandemly {

namespace {

// The high byte of a channel premultiplied in 16 bits, as the samples are
// defined: both values widened by 0x101, multiplied, divided by 0xFFFF.
uint8_t premultipliedHigh(uint8_t c, uint8_t a) {
  uint32_t c16 = uint32_t(c) * 0x101, a16 = uint32_t(a) * 0x101;
  return uint8_t((c16 * a16 / 0xFFFF) >> 8);
}

}  // namespace

ImagePrint fingerprint(const Picture& picture) {
  ImagePrint print;
  print.w = picture.width;
  print.h = picture.height;
  if (print.w <= 0 || print.h <= 0) return print;
  constexpr int kGrid = 64;
  Bytes samples;
  samples.reserve(kGrid * kGrid * 4 + 16);
  for (int i = 0; i < kGrid; ++i) {
    int y = int(int64_t(print.h) * (2 * i + 1) / (2 * kGrid));
    const uint8_t* row = picture.row(y);
    for (int j = 0; j < kGrid; ++j) {
      int x = int(int64_t(print.w) * (2 * j + 1) / (2 * kGrid));
      const uint8_t* px = row + 4 * x;
      uint8_t a = px[3];
      samples.push_back(premultipliedHigh(px[0], a));
      samples.push_back(premultipliedHigh(px[1], a));
      samples.push_back(premultipliedHigh(px[2], a));
      samples.push_back(a);
    }
  }
  for (int64_t v : {int64_t(print.w), int64_t(print.h)})
    for (int shift = 56; shift >= 0; shift -= 8) samples.push_back(uint8_t(uint64_t(v) >> shift));
  print.sum = sha256(samples);
  return print;
}

}  // namespace tandemly
