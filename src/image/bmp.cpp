#include "image/bmp.h"

#include "image/dib.h"

namespace tandemly {

namespace {
constexpr size_t kFileHeaderSize = 14;
}

bool looksLikeBMP(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

Result<Picture> decodeBMP(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFileHeaderSize || !looksLikeBMP(bytes)) return fail("bmp: not a BMP file");
  uint32_t pixelOffset = uint32_t(bytes[10]) | uint32_t(bytes[11]) << 8 | uint32_t(bytes[12]) << 16 |
                         uint32_t(bytes[13]) << 24;
  auto dib = bytes.subspan(kFileHeaderSize);
  // Writers that leave the offset at 0 mean "right after the header".
  if (pixelOffset == 0) return decodeDIB(dib);
  uint32_t headerSize = dib.size() >= 4 ? uint32_t(dib[0]) | uint32_t(dib[1]) << 8 |
                                              uint32_t(dib[2]) << 16 | uint32_t(dib[3]) << 24
                                        : 0;
  if (pixelOffset < kFileHeaderSize + headerSize) {
    // Let the DIB decoder name a broken header before blaming the offset.
    if (auto header = decodeDIB(dib); !header) return header;
    return fail("bmp: bad pixel offset");
  }
  return decodeDIBPixelsAt(dib, pixelOffset - kFileHeaderSize);
}

}  // namespace tandemly
