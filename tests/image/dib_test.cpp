/*
 * Tests `decodeDIB` and `encodeDIBV5`, using DIB blocks built field by field by `makeDIB`. Helper
 * functions return `DIBFields` presets: a V5 header with masks inside it, 565 bitfields with masks
 * after a 40-byte header, a single altered mask, and plain dimensions. Table-driven cases are run
 * twice over: decodable blocks compare RGBA output with the top row first, and refused blocks
 * compare the exact error text. Some of the refused cases also pin down the order in which the
 * decoder checks dimensions, bit depth and compression.
 */
#include "image/dib.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "dib_builder.h"

namespace tandemly {
namespace {

using testing::DIBFields;
using testing::makeDIB;

// This is the value of the compression field for bitfield masks.
constexpr uint32_t kBitfields = 3;

// A 124-byte header is at least 56 bytes, so `makeDIB` writes all four masks at offsets 40 to 55.
// The red, green and blue masks select little-endian B, G, R bytes, and the alpha mask selects the
// fourth byte.
DIBFields v5(int32_t w, int32_t h, uint32_t alphaMask) {
  DIBFields f;
  f.headerSize = 124;
  f.width = w;
  f.height = h;
  f.masks[0] = 0x00FF0000;
  f.masks[1] = 0x0000FF00;
  f.masks[2] = 0x000000FF;
  f.masks[3] = alphaMask;
  return f;
}

// Keeps the default 32 bits per pixel, so each pixel takes 4 bytes and only the low 16 bits hold
// colour. The three masks follow the 40-byte header.
DIBFields bitfields565() {
  DIBFields f;
  f.width = 2;
  f.compression = kBitfields;
  f.masksAfterHeader = true;
  f.masks[0] = 0xF800;
  f.masks[1] = 0x07E0;
  f.masks[2] = 0x001F;
  return f;
}

// Starts from a valid 1x1 V5 bitfields block, so the one replaced mask is the only thing wrong
// with it.
DIBFields withMask(int channel, uint32_t mask) {
  DIBFields f = v5(1, 1, 0xFF000000);
  f.compression = kBitfields;
  f.masks[channel] = mask;
  return f;
}

DIBFields dims(int32_t w, int32_t h) {
  DIBFields f;
  f.width = w;
  f.height = h;
  return f;
}

struct DecodeCase {
  const char* name;
  Bytes block;
  int width;
  int height;
  Bytes rgba;  // expected pixels, top row first
};

std::vector<DecodeCase> decodeCases() {
  DIBFields twoWide;
  twoWide.width = 2;
  // A negative height means top-down row order. A positive one means bottom-up.
  DIBFields top = dims(1, -2), bottom = dims(1, 2);
  DIBFields rgb24 = dims(3, 2);
  rgb24.bitsPerPixel = 24;
  DIBFields table = dims(1, 1);
  table.bitsPerPixel = 24;
  // Two zero table entries (8 bytes) sit between the header and the pixels, and the decoder must
  // step over them.
  table.coloursUsed = 2;
  DIBFields argbFields = v5(2, 1, 0xFF000000);
  argbFields.compression = kBitfields;
  return {
      // The fourth byte of a plain 40-byte header is unused, whatever it holds.
      {"rgb32_40_byte_header_is_opaque", makeDIB(twoWide, {1, 2, 3, 0x80, 4, 5, 6, 0}), 2, 1,
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"alpha_mask_all_zero_is_opaque", makeDIB(v5(2, 1, 0xFF000000), {1, 2, 3, 0, 4, 5, 6, 0}), 2, 1,
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"mixed_alpha_kept_straight", makeDIB(v5(2, 1, 0xFF000000), {1, 2, 3, 0, 4, 5, 6, 0x40}), 2, 1,
       {3, 2, 1, 0, 6, 5, 4, 0x40}},
      // Both store red on top: one top-down, one bottom-up.
      {"negative_height_top_row_first", makeDIB(top, {0, 0, 255, 0, 255, 0, 0, 0}), 1, 2,
       {255, 0, 0, 255, 0, 0, 255, 255}},
      {"positive_height_bottom_row_first", makeDIB(bottom, {255, 0, 0, 0, 0, 0, 255, 0}), 1, 2,
       {255, 0, 0, 255, 0, 0, 255, 255}},
      // 3 pixels = 9 bytes, padded to 12; the padding must not leak into pixels.
      {"rgb24_rows_padded_to_4",
       makeDIB(rgb24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE,  //
                       10, 11, 12, 13, 14, 15, 16, 17, 18, 0xEE, 0xEE, 0xEE}),
       3, 2, {12, 11, 10, 255, 15, 14, 13, 255, 18, 17, 16, 255, 3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}},
      // 0xFFFF: 31/63/31 -> 255; 0x8410: 16/32/16 -> 131/129/131.
      {"bitfields_565_scaled", makeDIB(bitfields565(), {0xFF, 0xFF, 0, 0, 0x10, 0x84, 0, 0}), 2, 1,
       {255, 255, 255, 255, 131, 129, 131, 255}},
      {"colour_table_skipped", makeDIB(table, {7, 8, 9, 0}), 1, 1, {9, 8, 7, 255}},
      // A V5 header carries its masks inside; the pixels follow the header.
      {"bitfields_v5_header", makeDIB(argbFields, {1, 2, 3, 0xFF, 4, 5, 6, 0x10}), 2, 1,
       {3, 2, 1, 255, 6, 5, 4, 0x10}},
  };
}

TEST(DecodeDIB, DecodesTable) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    auto p = decodeDIB(c.block);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    EXPECT_EQ(p->pixels, c.rgba);
  }
}

struct FailCase {
  const char* name;
  Bytes block;
  std::string error;
};

std::vector<FailCase> failCases() {
  DIBFields fields;
  // Takes the fields by value, so each case changes its own copy.
  auto with = [](DIBFields f, auto change) {
    change(f);
    return f;
  };
  Bytes onePixel = {1, 2, 3, 4};
  Bytes badHeaderBig = makeDIB(fields, onePixel);
  // The header-size field now claims one byte more than the whole block holds.
  testing::put32(badHeaderBig, 0, uint32_t(badHeaderBig.size() + 1));
  Bytes shortMasks = makeDIB(with(fields, [](auto& f) { f.compression = kBitfields; }), {});
  // No masks are written, and the block is padded to 48 bytes. That leaves 8 bytes after the
  // header, fewer than the 12 that three masks need.
  shortMasks.resize(48, 0);
  return {
      {"39_bytes", Bytes(39, 0), "dib: short header"},
      {"header_size_39", makeDIB(with(fields, [](auto& f) { f.headerSize = 39; }), onePixel),
       "dib: bad header size"},
      {"header_larger_than_block", badHeaderBig, "dib: bad header size"},
      {"width_0", makeDIB(dims(0, 1), onePixel), "dib: bad dimensions"},
      {"height_0", makeDIB(dims(1, 0), onePixel), "dib: bad dimensions"},
      {"width_negative", makeDIB(dims(-1, 1), onePixel), "dib: bad dimensions"},
      {"width_32769", makeDIB(dims(32769, 1), onePixel), "dib: bad dimensions"},
      {"height_minus_32769", makeDIB(dims(1, -32769), onePixel), "dib: bad dimensions"},
      {"height_int_min", makeDIB(dims(1, INT32_MIN), onePixel), "dib: bad dimensions"},
      {"over_100_million_pixels", makeDIB(dims(10001, 10000), onePixel), "dib: bad dimensions"},
      // Dimensions are checked before the bit depth.
      {"dimensions_before_depth",
       makeDIB(with(dims(0, 1), [](auto& f) { f.bitsPerPixel = 16; }), onePixel), "dib: bad dimensions"},
      {"depth_16", makeDIB(with(fields, [](auto& f) { f.bitsPerPixel = 16; }), onePixel),
       "dib: unsupported bit depth"},
      {"depth_before_compression",
       makeDIB(with(fields, [](auto& f) { f.bitsPerPixel = 8; f.compression = 1; }), onePixel),
       "dib: unsupported bit depth"},
      {"bitfields_24",
       makeDIB(with(fields, [](auto& f) { f.bitsPerPixel = 24; f.compression = kBitfields; }), onePixel),
       "dib: bitfields need 32 bits"},
      {"bitfields_without_masks", shortMasks, "dib: short masks"},
      {"rle8", makeDIB(with(fields, [](auto& f) { f.compression = 1; }), onePixel), "dib: compressed"},
      {"png_compression", makeDIB(with(fields, [](auto& f) { f.compression = 5; }), onePixel), "dib: compressed"},
      {"257_colours", makeDIB(with(fields, [](auto& f) { f.coloursUsed = 257; }), Bytes(2000, 0)),
       "dib: bad colour table"},
      {"one_byte_short", makeDIB(dims(2, 2), Bytes(15, 0)), "dib: pixels past the end of the block"},
      {"table_past_end", makeDIB(with(fields, [](auto& f) { f.coloursUsed = 256; }), {}),
       "dib: pixels past the end of the block"},
      {"gapped_red_mask", makeDIB(withMask(0, 0x00F0F000), onePixel), "dib: unsupported colour mask"},
      {"ten_bit_green_mask", makeDIB(withMask(1, 0x000FFC00), onePixel), "dib: unsupported colour mask"},
      {"gapped_alpha_mask", makeDIB(withMask(3, 0x81000000), onePixel), "dib: unsupported colour mask"},
  };
}

TEST(DecodeDIB, FailsTable) {
  for (const auto& c : failCases()) {
    SCOPED_TRACE(c.name);
    auto p = decodeDIB(c.block);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
  }
}

TEST(DecodeDIB, FullSizePixelsExactlyFit) {
  // 24-bit rows of a 1-pixel-wide picture take 4 bytes each; exactly enough is fine.
  DIBFields f = dims(1, 3);
  f.bitsPerPixel = 24;
  // 3 rows of 4 bytes each (3 pixel bytes plus 1 padding byte). The RGBA output is also 1 * 3 * 4
  // = 12 bytes.
  auto p = decodeDIB(makeDIB(f, Bytes(12, 0x11)));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->pixels.size(), 12u);
}

Picture twoByTwo() {
  Picture p;
  p.width = 2;
  p.height = 2;
  // RGBA, top row first.
  p.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return p;
}

TEST(DIBV5, TwoByTwoBlockBytes) {
  auto block = encodeDIBV5(twoByTwo());
  ASSERT_TRUE(block) << block.error().text();
  std::string expected =
      "7c000000" "02000000" "02000000" "0100" "2000"  // size, width, height, planes, bits
      "00000000" "10000000"                           // BI_RGB, image size 16
      + std::string(32, '0') +                        // resolutions, colours used and important
      "0000ff00" "00ff0000" "ff000000" "000000ff"     // red, green, blue, alpha masks
      "42475273"                                      // LCS_sRGB
      + std::string(96, '0') +                        // end points, gammas
      "04000000"                                      // LCS_GM_IMAGES
      + std::string(24, '0') +                        // profile data, size, reserved
      "0b0a090c" "0f0e0d10"                           // bottom row first, BGRA
      "03020104" "07060508";
  // 0x7c is the 124-byte header size. The pixels go bottom row first as BGRA, so pixel (0, 1),
  // holding 9, 10, 11, 12, is written as 0b 0a 09 0c.
  EXPECT_EQ(hexEncode(*block), expected);
}

TEST(DIBV5, RoundTripsThroughDecoder) {
  Picture p = twoByTwo();
  auto block = encodeDIBV5(p);
  ASSERT_TRUE(block);
  auto back = decodeDIB(*block);
  ASSERT_TRUE(back) << back.error().text();
  // Alpha varies across the pixels here, and it comes back straight (not premultiplied).
  EXPECT_EQ(back->pixels, p.pixels);
}

TEST(DIBV5, EmptyPictureFails) {
  Picture p;
  auto block = encodeDIBV5(p);
  ASSERT_FALSE(block);
  // Unlike the decoder's errors, this message has no "dib: " prefix.
  EXPECT_EQ(block.error().text(), "empty image");
}

}  // namespace
}  // namespace tandemly
