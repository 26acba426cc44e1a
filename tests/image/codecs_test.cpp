/*
 * Tests the PNG, JPEG and BMP codecs and the content-based dispatcher over `Picture`, which holds
 * RGBA rows of four bytes per pixel reached through `row()` and `stride()`. Inputs are either
 * synthetic gradients, encoded in the test, or fixture files read from the source tree. BMP input
 * is built by wrapping a DIB block from `makeDIB` in a 14-byte file header. Each refusal case
 * checks the error text, which starts with the name of the layer that refused it ("png: ", "jpeg:
 * ", "bmp: ", "dib: " or "image: ").
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "dib_builder.h"
#include "image/bmp.h"
#include "image/decode.h"
#include "image/jpeg_codec.h"
#include "image/jpeg_encode.h"
#include "image/png_codec.h"

namespace tandemly {
namespace {

// Resolves the name against the testdata directory under `TANDEMLY_SOURCE_DIR`. A missing file
// records a failure but still returns empty bytes, so the test using it then fails at decoding
// rather than crashing.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(TANDEMLY_SOURCE_DIR) + "/tests/image/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Channel values are cast to `uint8_t` and so wrap: at x = 36, red is 36 * 7 = 252. The opaque
// variant writes alpha 255 everywhere, which lets the PNG encoder drop the alpha channel.
Picture gradient(int w, int h, bool withAlpha) {
  Picture p;
  p.width = w;
  p.height = h;
  // The buffer is sized from `stride()` before any `row()` call, because `row()` indexes into it.
  p.pixels.resize(p.stride() * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p.row(y) + 4 * x;
      px[0] = uint8_t(x * 7);
      px[1] = uint8_t(y * 13);
      px[2] = uint8_t(x ^ y);
      px[3] = withAlpha ? uint8_t((x + y) * 5) : 255;
    }
  return p;
}

TEST(PNG, RoundTripKeepsPixels) {
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "rgba" : "opaque");
    Picture p = gradient(37, 19, alpha);
    auto png = encodePNG(p);
    ASSERT_TRUE(png) << png.error().text();
    // IHDR colour type: opaque pictures are written without the alpha channel.
    EXPECT_EQ((*png)[25], alpha ? 6 : 2);
    auto back = decodePNG(*png);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->width, 37);
    EXPECT_EQ(back->height, 19);
    // Byte-for-byte equality holds because PNG is lossless, even with alpha wrapping through every
    // value.
    EXPECT_EQ(back->pixels, p.pixels);
  }
}

TEST(PNG, EncodeRefusesEmptyPicture) {
  Picture p;
  // A default `Picture` has width and height 0.
  EXPECT_FALSE(encodePNG(p));
}

TEST(PNG, DecodesOtherLayouts) {
  struct Case {
    const char* file;
    int width, height;
    size_t pixel;  // index of the pixel checked
    Bytes rgba;
  } cases[] = {
      // Palette index 2 is transparent through tRNS.
      {"palette_trns.png", 4, 2, 2, {0, 0, 255, 0}},
      {"palette_trns.png", 4, 2, 1, {0, 255, 0, 255}},
      // 16-bit grey keeps the high byte.
      {"grey16.png", 3, 1, 1, {0x80, 0x80, 0x80, 255}},
      {"grey16.png", 3, 1, 2, {255, 255, 255, 255}},
      // Adam7: pixel (3, 7) comes from a late pass.
      {"interlaced.png", 9, 9, 7 * 9 + 3, {60, 140, 100, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = decodePNG(fixture(c.file));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    // Pixels are 4 bytes each, so the interlaced case at index 7 * 9 + 3 = 66 compares bytes 264
    // to 267.
    EXPECT_EQ(Bytes(p->pixels.begin() + 4 * c.pixel, p->pixels.begin() + 4 * c.pixel + 4), c.rgba);
  }
}

TEST(PNG, RefusesBrokenData) {
  // The result is dereferenced unchecked, on the assumption that an 8x8 gradient always encodes.
  Bytes good = *encodePNG(gradient(8, 8, true));
  // Drops the final 20 bytes, which include the closing 12-byte chunk, so the stream ends early.
  Bytes truncated(good.begin(), good.end() - 20);
  Bytes corrupt = good;
  corrupt[40] ^= 0xFF;  // inside the compressed data
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"truncated", truncated},
      {"corrupt_data", corrupt},
      {"over_the_side_limit", fixture("huge_header.png")},
      {"signature_only", Bytes(good.begin(), good.begin() + 8)},
      {"not_png", Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decodePNG(c.bytes);
    ASSERT_FALSE(p);
    // `rfind` with position 0 succeeds only at offset 0, so this checks that the text starts with
    // "png: ".
    EXPECT_EQ(p.error().text().rfind("png: ", 0), 0u) << p.error().text();
  }
}

TEST(PNG, HeaderReadsSizeAndChecksIHDR) {
  Bytes good = *encodePNG(gradient(300, 2, false));
  auto h = readPNGHeader(good);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->width, 300);
  EXPECT_EQ(h->height, 2);
  // Only the first 33 bytes matter: the rest may be anything.
  Bytes headOnly(good.begin(), good.begin() + 33);
  EXPECT_TRUE(readPNGHeader(headOnly));

  Bytes badCRC = good;
  // Byte 29 is the first byte of the IHDR CRC (8 + 4 + 4 + 13).
  badCRC[29] ^= 1;
  Bytes badWidth = good;
  // Byte 16 is the high byte of the big-endian width.
  badWidth[16] = 0x80;  // width >= 2^31, CRC now wrong too
  Bytes badType = good;
  // Byte 12 is the first letter of the first chunk's type.
  badType[12] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 32), "png: short header"},
      {"bad_crc", badCRC, "png: bad header checksum"},
      {"first_chunk_not_ihdr", badType, "png: missing IHDR"},
      {"width_over_2^31", badWidth, "png: bad header checksum"},
      {"jpeg", fixture("halves.jpg"), "png: not a PNG file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readPNGHeader(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(JPEG, DecodesToOpaqueRGBA) {
  auto p = decodeJPEG(fixture("halves.jpg"));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->width, 16);
  ASSERT_EQ(p->height, 16);
  // JPEG is lossy, so colours are compared within 8 levels.
  auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
  // Row 8 is mid-height. Columns 2 and 13 lie well inside the left and right halves of the
  // 16-pixel width.
  const uint8_t* left = p->row(8) + 4 * 2;
  const uint8_t* right = p->row(8) + 4 * 13;
  EXPECT_TRUE(near(left[0], 255) && near(left[1], 0) && near(left[2], 0));
  EXPECT_TRUE(near(right[0], 0) && near(right[1], 0) && near(right[2], 255));
  EXPECT_EQ(left[3], 255);
}

TEST(JPEG, RefusesGarbage) {
  Bytes jpg = fixture("halves.jpg");
  Bytes cut(jpg.begin(), jpg.begin() + 30);  // inside the headers
  auto p = decodeJPEG(cut);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("jpeg: ", 0), 0u);
}

TEST(JPEG, DecodesAtTheSmallestScaleThatKeepsTheMinimumSize) {
  // With these cases, the decoder picks the smallest n/8 scale whose width and height both reach
  // the minimum. If none does, it decodes at full size.
  auto jpg = encodeJPEG(gradient(800, 600, false), 90);
  ASSERT_TRUE(jpg);
  auto header = readJPEGHeader(*jpg);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(header->width, 800);
  EXPECT_EQ(header->height, 600);
  struct Case {
    int minW, minH, wantW, wantH;
  } cases[] = {
      {0, 0, 800, 600},      // no minimum: full size
      {100, 75, 100, 75},    // exactly 1/8
      {101, 75, 200, 150},   // one pixel more: 2/8
      {100, 76, 200, 150},   // the height decides too
      {960, 720, 800, 600},  // larger than the picture: full size, never enlarged
      {700, 1, 700, 525},    // 7/8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minW) + "x" + std::to_string(c.minH));
    auto p = decodeJPEG(*jpg, c.minW, c.minH);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->width, c.wantW);
    EXPECT_EQ(p->height, c.wantH);
    // Scaled decodes must still size the buffer as `stride()` times height.
    EXPECT_EQ(p->pixels.size(), p->stride() * size_t(p->height));
  }
  // Only the start-of-image marker and the first two bytes of the next marker, with no frame
  // header to read.
  EXPECT_FALSE(readJPEGHeader(Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
}

// Writes the 14-byte file header: "BM", then the little-endian total size at byte 2 and the pixel
// offset at byte 10, with the reserved bytes left zero.
Bytes bmpFile(const Bytes& dib, uint32_t pixelOffset) {
  Bytes file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  testing::put32(file, 2, uint32_t(14 + dib.size()));
  testing::put32(file, 10, pixelOffset);
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

TEST(BMP, DecodesThroughDIBAndHonoursPixelOffset) {
  testing::DIBFields f;
  f.bitsPerPixel = 24;
  // A 1x1 24-bit pixel stored as B, G, R plus one padding byte. It decodes to RGBA 3, 2, 1, 255.
  Bytes dib = testing::makeDIB(f, {1, 2, 3, 0});
  // 14 + 40 points just past the file header and the 40-byte DIB header.
  auto plain = decodeBMP(bmpFile(dib, 14 + 40));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->pixels, (Bytes{3, 2, 1, 255}));

  // Two bytes of gap between header and pixels, as some writers leave.
  Bytes gapped = dib;
  // The gap goes between the 40-byte header and the pixels, and the offset below moves by the same
  // 2 bytes.
  gapped.insert(gapped.begin() + 40, {0xEE, 0xEE});
  auto withGap = decodeBMP(bmpFile(gapped, 14 + 42));
  ASSERT_TRUE(withGap) << withGap.error().text();
  EXPECT_EQ(withGap->pixels, (Bytes{3, 2, 1, 255}));

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"offset_inside_header", bmpFile(dib, 20), "bmp: bad pixel offset"},
      {"offset_past_end", bmpFile(dib, 14 + 44), "dib: pixels past the end of the block"},
      {"short_file", Bytes{'B', 'M', 0}, "bmp: not a BMP file"},
      {"broken_dib", bmpFile(Bytes(20, 0), 54), "dib: short header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decodeBMP(c.bytes);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
  }
}

TEST(DecodePicture, PicksCodecByContent) {
  Bytes png = *encodePNG(gradient(5, 4, true));
  testing::DIBFields f;
  f.width = 5;
  f.height = 4;
  // 80 bytes are 5 * 4 pixels at the builder's default of 32 bits per pixel.
  Bytes bmp = bmpFile(testing::makeDIB(f, Bytes(80, 9)), 0);
  struct Case {
    const char* name;
    Bytes bytes;
    int width;
  } cases[] = {{"png", png, 5}, {"jpeg", fixture("halves.jpg"), 16}, {"bmp", bmp, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decodePicture(c.bytes);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->width, c.width);
  }
  // A GIF signature matches none of the three codecs.
  auto unknown = decodePicture(Bytes{'G', 'I', 'F', '8', '9', 'a'});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "image: unknown format");
}

}  // namespace
}  // namespace tandemly
