#pragma once
// Device-independent bitmaps, the form in which Windows keeps pictures on the
// clipboard. Plain byte code: the Windows layer copies these blocks to and
// from global memory, and the BMP reader reuses the decoder.
//
// All functions are pure and safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

// Decodes a DIB (BITMAPINFOHEADER or a larger header, then optional masks, a
// colour table that is skipped, and the pixels). Supports 24-bit BI_RGB and
// 32-bit BI_RGB / BI_BITFIELDS with masks of up to 8 contiguous bits.
// A picture whose alpha is zero everywhere is made opaque: most programs
// leave the fourth byte of 32-bit pixels unused.
Result<Picture> decodeDIB(std::span<const uint8_t> block);

// As decodeDIB, but the pixels start at pixelOffset bytes into the block
// instead of right after the header, masks and colour table (BMP files name
// their own offset). The offset must not point into the header.
Result<Picture> decodeDIBPixelsAt(std::span<const uint8_t> block, size_t pixelOffset);

// The CF_DIBV5 block written for a picture: a BITMAPV5HEADER, then BGRA
// pixels (straight alpha), bottom row first, no row padding.
inline constexpr size_t kDIBV5HeaderSize = 124;
inline size_t dibV5Size(const Picture& picture) {
  return kDIBV5HeaderSize + static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4;
}

// Writes the 124-byte BITMAPV5HEADER for a width x height 32-bit picture.
// Every field the header does not name explicitly is zero.
void putDIBHeader(std::span<uint8_t, kDIBV5HeaderSize> header, int width, int height);

// Writes the picture's pixels as BGRA, bottom row first.
// Precondition: out holds exactly width * height * 4 bytes.
void fillBGRA(std::span<uint8_t> out, const Picture& picture);

// The whole CF_DIBV5 block; fails with "empty image" for a picture without
// pixels.
Result<Bytes> encodeDIBV5(const Picture& picture);

}  // namespace tandemly
