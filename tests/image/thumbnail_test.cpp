#include "image/thumbnail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/jpeg_codec.h"
#include "image/png_codec.h"
#include "image/resample.h"

namespace tandemly {
namespace {

Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Picture p{w, h, Bytes(static_cast<size_t>(w) * static_cast<size_t>(h) * 4)};
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = r;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = b;
    p.pixels[i + 3] = a;
  }
  return p;
}

TEST(Thumbnail, FitsIn480WithoutEnlarging) {
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {
      {500, 100, 480, 96},   // wide: limited by the width
      {2000, 1, 480, 1},     // never below one pixel
      {300, 200, 300, 200},  // small pictures keep their size
      {480, 480, 480, 480},
      {100, 960, 50, 480},   // tall: limited by the height
      {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(thumbnailSize(c.w, c.h), std::make_pair(c.wantW, c.wantH));
  }
}

TEST(Thumbnail, IsABaselineJpegOfTheFittedSize) {
  auto png = encodePNG(solid(500, 100, 200, 30, 40, 255));
  ASSERT_TRUE(png);
  auto jpeg = thumbnail(*png);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  // SOF0 (baseline DCT) marker, not SOF2 (progressive).
  const Bytes sof0{0xFF, 0xC0}, sof2{0xFF, 0xC2};
  EXPECT_NE(std::search(jpeg->begin(), jpeg->end(), sof0.begin(), sof0.end()), jpeg->end());
  EXPECT_EQ(std::search(jpeg->begin(), jpeg->end(), sof2.begin(), sof2.end()), jpeg->end());
  auto back = decodeJPEG(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 480);
  EXPECT_EQ(back->height, 96);
  const uint8_t* mid = back->row(48) + 240 * 4;
  EXPECT_NEAR(mid[0], 200, 6);
  EXPECT_NEAR(mid[1], 30, 6);
  EXPECT_NEAR(mid[2], 40, 6);
}

TEST(Thumbnail, TransparencyTurnsWhiteAndColourStaysExact) {
  auto clear = scaleOverWhite(solid(1000, 10, 0, 0, 0, 0), 480, 4);
  auto half = scaleOverWhite(solid(1000, 10, 0, 0, 0, 128), 480, 4);
  auto opaque = scaleOverWhite(solid(1000, 10, 10, 120, 250, 255), 480, 4);
  for (int x : {0, 100, 479}) {
    const uint8_t* c = clear.row(2) + x * 4;
    EXPECT_EQ((std::array{c[0], c[1], c[2], c[3]}), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_NEAR(half.row(1)[x * 4], 127, 1);  // half black over white
    const uint8_t* o = opaque.row(3) + x * 4;
    EXPECT_EQ((std::array{o[0], o[1], o[2]}), (std::array<uint8_t, 3>{10, 120, 250}));
  }
}

TEST(Thumbnail, ScalingKeepsAnEdgeInPlace) {
  // Left half black, right half white; after halving the edge stays in the middle.
  Picture p = solid(960, 2, 255, 255, 255, 255);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 480; ++x) std::fill_n(p.row(y) + x * 4, 3, 0);
  auto s = scaleOverWhite(p, 480, 1);
  EXPECT_EQ(s.row(0)[0], 0);
  EXPECT_EQ(s.row(0)[200 * 4], 0);
  EXPECT_EQ(s.row(0)[280 * 4], 255);
  EXPECT_EQ(s.row(0)[479 * 4], 255);
}

TEST(Thumbnail, UndecodableBytesAreAnError) {
  Bytes junk{1, 2, 3, 4, 5};
  auto r = thumbnail(junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "image: unknown format");
}

}  // namespace
}  // namespace tandemly
