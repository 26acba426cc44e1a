#include "image/thumbnail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "image/jpeg_codec.h"
#include "image/jpeg_encode.h"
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

// The scaling written out directly: each output pixel as the double sum
// over its source window of the separable Catmull-Rom weights, on
// premultiplied colour, over white.
Picture directScale(const Picture& src, int width, int height) {
  auto kernel = [](double x) {
    x = std::fabs(x);
    if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
    if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
    return 0.0;
  };
  auto weights = [&](int srcSize, int dstSize, int i) {
    double scale = double(srcSize) / dstSize, stretch = std::max(1.0, scale);
    double center = (i + 0.5) * scale - 0.5;
    std::vector<std::pair<int, double>> w;
    double sum = 0;
    for (int s = std::max(0, int(std::ceil(center - 2 * stretch)));
         s <= std::min(srcSize - 1, int(std::floor(center + 2 * stretch))); ++s) {
      w.emplace_back(s, kernel((s - center) / stretch));
      sum += w.back().second;
    }
    for (auto& [s, v] : w) v /= sum;
    return w;
  };
  Picture dst{width, height, Bytes(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double c[4] = {0, 0, 0, 0};
      for (auto [sy, wy] : weights(src.height, height, y))
        for (auto [sx, wx] : weights(src.width, width, x)) {
          const uint8_t* p = src.row(sy) + sx * 4;
          for (int ch = 0; ch < 3; ++ch) c[ch] += wy * wx * p[ch] * p[3] / 255.0;
          c[3] += wy * wx * p[3];
        }
      double white = 255 - std::clamp(c[3], 0.0, 255.0);
      for (int ch = 0; ch < 3; ++ch) dst.row(y)[x * 4 + ch] = uint8_t(std::lround(std::clamp(c[ch] + white, 0.0, 255.0)));
      dst.row(y)[x * 4 + 3] = 255;
    }
  return dst;
}

TEST(Thumbnail, ScalingMatchesTheDirectFormula) {
  // Noise with every kind of alpha, so no shortcut of the fast path hides.
  Picture src{97, 61, Bytes(97 * 61 * 4)};
  std::mt19937 rng(5);
  for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = uint8_t(rng());
  for (size_t i = 3; i < src.pixels.size(); i += 16) src.pixels[i] = 255;  // some opaque ones too
  struct Case {
    int w, h;
  } cases[] = {
      {33, 20},   // shrinking about three times
      {96, 60},   // barely shrinking
      {97, 61},   // the same size
      {150, 90},  // enlarging
      {200, 7},   // wider, much lower
      {1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Picture fast = scaleOverWhite(src, c.w, c.h), direct = directScale(src, c.w, c.h);
    ASSERT_EQ(fast.pixels.size(), direct.pixels.size());
    int worst = 0;
    for (size_t i = 0; i < fast.pixels.size(); ++i) worst = std::max(worst, std::abs(fast.pixels[i] - direct.pixels[i]));
    EXPECT_LE(worst, 1);
  }
}

TEST(Thumbnail, PhotoDecodedSmallerKeepsTheSizeAndLooksTheSame) {
  // A large photo takes the reduced-scale decode; its thumbnail must have
  // the size of the full picture's rule and the same look as one made from
  // the fully decoded photo.
  Picture photo{2001, 1333, Bytes(2001 * 1333 * 4)};
  for (int y = 0; y < photo.height; ++y)
    for (int x = 0; x < photo.width; ++x) {
      uint8_t* p = photo.row(y) + x * 4;
      p[0] = uint8_t(x / 8), p[1] = uint8_t(y / 6), p[2] = uint8_t(((x / 50) % 2) * 200), p[3] = 255;
    }
  auto jpg = encodeJPEG(photo, 90);
  ASSERT_TRUE(jpg);
  auto thumb = thumbnail(*jpg);
  ASSERT_TRUE(thumb) << thumb.error().text();
  auto small = decodeJPEG(*thumb);
  ASSERT_TRUE(small);
  EXPECT_EQ(std::make_pair(small->width, small->height), thumbnailSize(2001, 1333));
  auto full = decodeJPEG(*jpg);
  ASSERT_TRUE(full);
  auto reference = decodeJPEG(*thumbnail(*full));
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->pixels.size(), small->pixels.size());
  double diff = 0;
  for (size_t i = 0; i < small->pixels.size(); ++i) diff += std::abs(small->pixels[i] - reference->pixels[i]);
  EXPECT_LT(diff / double(small->pixels.size()), 2.0);
}

TEST(Thumbnail, UndecodableBytesAreAnError) {
  Bytes junk{1, 2, 3, 4, 5};
  auto r = thumbnail(junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "image: unknown format");
}

}  // namespace
}  // namespace tandemly
