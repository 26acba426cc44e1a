/*
 * Decodes uncompressed 24- and 32-bit DIB blocks into a Picture of four bytes per pixel (red
 * first, alpha last) and encodes a Picture as a 32-bit V5 DIB. decode validates the header, picks
 * channel masks, builds a Channel table for each and hands rows to decode24 or decode32, flipping
 * bottom-up rows. decodeDIB computes the pixel offset from the header, while decodeDIBPixelsAt
 * takes it from the caller. encodeDIBV5 writes the header with a positive height and then fillBGRA
 * writes rows bottom first to match.
 */
#include "image/dib.h"

#include <array>
#include <bit>
#include <cstring>

namespace tandemly {

namespace {

constexpr uint32_t kBiRGB = 0;
constexpr uint32_t kBiBitfields = 3;

// Little-endian reads. decode checks the block size before each use, for example at least 52 bytes
// before reading masks.
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
int32_t i32(std::span<const uint8_t> b, size_t at) { return static_cast<int32_t>(u32(b, at)); }
uint16_t u16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
  b[at + 2] = uint8_t(v >> 16);
  b[at + 3] = uint8_t(v >> 24);
}
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// One colour channel of a 32-bit pixel: where its bits sit and how each
// possible value maps to 0..255.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;  // 2^bits - 1
  std::array<uint8_t, 256> scale{};
};

// A mask must be one run of at most 8 set bits; zero means "absent".
bool makeChannel(uint32_t mask, Channel& ch) {
  ch.mask = mask;
  if (mask == 0) return true;
  int bits = std::popcount(mask);
  int shift = std::countr_zero(mask);
  // Checks that the mask is one contiguous run. 0x0500 has 2 bits and shift 8, and 0x5 + 1 = 6 is
  // not 4, so it is refused. 0x7C00 gives 0x1F + 1 = 32 = 1 << 5, so it is accepted.
  if (bits > 8 || (uint64_t(mask >> shift) + 1) != (uint64_t(1) << bits)) return false;
  ch.shift = shift;
  ch.max = (uint32_t(1) << bits) - 1;
  // For 5 bits, max is 31, scale[31] = 255 and scale[16] = 16 * 255 / 31 = 131.
  for (uint32_t c = 0; c <= ch.max; ++c) ch.scale[c] = uint8_t(c * 255 / ch.max);
  return true;
}

uint8_t channelValue(const Channel& ch, uint32_t v, uint8_t absent) {
  // The absent value is 0 for colours and 255 for alpha, as decode32 passes it.
  if (ch.mask == 0) return absent;
  return ch.scale[(v >> ch.shift) & ch.max];
}

// Rows stored bottom-up go to the picture upside down.
uint8_t* targetRow(Picture& p, size_t j, bool topDown) {
  // With height 4, stored row 0 of a bottom-up block lands in picture row 3.
  return p.row(topDown ? int(j) : p.height - 1 - int(j));
}

bool decode24(std::span<const uint8_t> block, size_t offset, size_t rowSize, bool topDown, Picture& p) {
  for (size_t j = 0; j < size_t(p.height); ++j) {
    // decode has already checked that offset + rowSize * height fits in the block.
    const uint8_t* src = block.data() + offset + j * rowSize;
    uint8_t* dst = targetRow(p, j, topDown);
    for (int x = 0; x < p.width; ++x, src += 3, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  return true;  // every alpha is 255
}

// Returns whether any pixel has a non-zero alpha.
bool decode32(std::span<const uint8_t> block, size_t offset, size_t rowSize, bool topDown,
              const Channel (&ch)[4], Picture& p) {
  uint8_t alphaSeen = 0;
  // Standard byte masks need no lookup, so each pixel is copied directly.
  bool plain = ch[0].mask == 0x00FF0000 && ch[1].mask == 0x0000FF00 && ch[2].mask == 0x000000FF &&
               (ch[3].mask == 0xFF000000 || ch[3].mask == 0);
  for (size_t j = 0; j < size_t(p.height); ++j) {
    const uint8_t* src = block.data() + offset + j * rowSize;
    uint8_t* dst = targetRow(p, j, topDown);
    if (plain) {
      // The usual BGRA layout: a byte shuffle, no scaling.
      bool hasAlpha = ch[3].mask != 0;
      for (int x = 0; x < p.width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = hasAlpha ? src[3] : 255;
        alphaSeen |= dst[3];
      }
      continue;
    }
    for (int x = 0; x < p.width; ++x, src += 4, dst += 4) {
      uint32_t v = uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 | uint32_t(src[3]) << 24;
      dst[0] = channelValue(ch[0], v, 0);
      dst[1] = channelValue(ch[1], v, 0);
      dst[2] = channelValue(ch[2], v, 0);
      dst[3] = channelValue(ch[3], v, 255);
      alphaSeen |= dst[3];
    }
  }
  // If every alpha is 0 the channel is taken as unused, and decode then makes every pixel opaque.
  return alphaSeen != 0;
}

Result<Picture> decode(std::span<const uint8_t> block, std::optional<size_t> pixelOffset) {
  if (block.size() < 40) return fail("dib: short header");
  uint32_t headerSize = u32(block, 0);
  if (headerSize < 40 || headerSize > block.size()) return fail("dib: bad header size");

  int64_t width = i32(block, 4);
  int64_t height = i32(block, 8);
  // Kept in 64 bits, so negating the smallest int32 height and the product width * absHeight
  // cannot overflow.
  int64_t absHeight = height < 0 ? -height : height;
  if (width <= 0 || height == 0 || width > kMaxPictureSide || absHeight > kMaxPictureSide ||
      width * absHeight > kMaxPicturePixels)
    return fail("dib: bad dimensions");

  uint16_t bpp = u16(block, 14);
  if (bpp != 24 && bpp != 32) return fail("dib: unsupported bit depth");

  uint32_t masks[4] = {0, 0, 0, 0};
  size_t base = headerSize;
  uint32_t compression = u32(block, 16);
  if (compression == kBiRGB) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
    // An alpha mask is read only from headers of 56 bytes or more; otherwise alpha stays absent
    // and becomes 255.
    if (bpp == 32 && headerSize >= 56) masks[3] = u32(block, 52);
  } else if (compression == kBiBitfields) {
    if (bpp < 32) return fail("dib: bitfields need 32 bits");
    if (block.size() < 52) return fail("dib: short masks");
    masks[0] = u32(block, 40);
    masks[1] = u32(block, 44);
    masks[2] = u32(block, 48);
    if (headerSize >= 56) masks[3] = u32(block, 52);
    // A bare BITMAPINFOHEADER is followed by the three masks.
    if (headerSize == 40) base = 52;
  } else {
    return fail("dib: compressed");
  }

  uint32_t coloursUsed = u32(block, 32);
  // The colour table, at 4 bytes per entry, is only skipped.
  if (coloursUsed > 256) return fail("dib: bad colour table");

  // A 40-byte header with bitfields and 0 colours gives offset 52.
  size_t offset = pixelOffset.value_or(base + 4 * size_t(coloursUsed));
  // Rows are padded to 4 bytes: width 3 at 24 bits is 72 bits, and (72 + 31) / 32 * 4 gives 12
  // bytes.
  size_t rowSize = (size_t(width) * bpp + 31) / 32 * 4;
  // Compared by subtraction after checking offset, so the sum cannot wrap.
  if (block.size() < offset || block.size() - offset < rowSize * size_t(absHeight))
    return fail("dib: pixels past the end of the block");

  Channel ch[4];
  for (int i = 0; i < 4; ++i)
    if (!makeChannel(masks[i], ch[i])) return fail("dib: unsupported colour mask");

  Picture p;
  p.width = int(width);
  p.height = int(absHeight);
  p.pixels.resize(p.stride() * size_t(p.height));
  bool topDown = height < 0;
  bool anyAlpha = bpp == 24 ? decode24(block, offset, rowSize, topDown, p)
                            : decode32(block, offset, rowSize, topDown, ch, p);
  if (!anyAlpha)
    for (size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 255;
  return p;
}

}  // namespace

Result<Picture> decodeDIB(std::span<const uint8_t> block) { return decode(block, std::nullopt); }

Result<Picture> decodeDIBPixelsAt(std::span<const uint8_t> block, size_t pixelOffset) {
  return decode(block, pixelOffset);
}

void putDIBHeader(std::span<uint8_t, kDIBV5HeaderSize> header, int width, int height) {
  std::memset(header.data(), 0, header.size());
  put32(header, 0, uint32_t(kDIBV5HeaderSize));
  put32(header, 4, uint32_t(width));
  put32(header, 8, uint32_t(height));  // positive: bottom row first
  put16(header, 12, 1);                // planes
  put16(header, 14, 32);               // bits per pixel
  put32(header, 16, kBiRGB);
  // The image size field: width * 4 bytes per row times height.
  put32(header, 20, uint32_t(width) * 4 * uint32_t(height));
  put32(header, 40, 0x00FF0000);
  put32(header, 44, 0x0000FF00);
  put32(header, 48, 0x000000FF);
  put32(header, 52, 0xFF000000);
  put32(header, 56, 0x73524742);  // LCS_sRGB
  put32(header, 108, 4);          // LCS_GM_IMAGES
}

void fillBGRA(std::span<uint8_t> out, const Picture& picture) {
  const size_t stride = picture.stride();
  for (int i = 0; i < picture.height; ++i) {
    const uint8_t* src = picture.row(i);
    // Picture row i goes to stored row height - 1 - i, matching the positive height in the header.
    uint8_t* dst = out.data() + stride * size_t(picture.height - 1 - i);
    for (size_t x = 0; x < stride; x += 4) {
      dst[x] = src[x + 2];
      dst[x + 1] = src[x + 1];
      dst[x + 2] = src[x];
      dst[x + 3] = src[x + 3];
    }
  }
}

Result<Bytes> encodeDIBV5(const Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return fail("empty image");
  Bytes block(dibV5Size(picture));
  putDIBHeader(std::span<uint8_t, kDIBV5HeaderSize>(block.data(), kDIBV5HeaderSize), picture.width,
               picture.height);
  fillBGRA(std::span<uint8_t>(block).subspan(kDIBV5HeaderSize), picture);
  return block;
}

}  // namespace tandemly
