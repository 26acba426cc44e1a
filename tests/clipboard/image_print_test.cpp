#include "clipboard/image_print.h"

#include <gtest/gtest.h>

#include "test_pictures.h"

namespace tandemly {
namespace {

using testing::testPicture;

TEST(ImagePrint, StableAcrossCopiesAndEncodings) {
  Picture p = testPicture(300, 200);
  ImagePrint a = fingerprint(p);
  ImagePrint b = fingerprint(*decodePNG(testing::pngOf(p)));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.w, 300);
  EXPECT_EQ(a.h, 200);
  EXPECT_NE(a.sum, (std::array<uint8_t, 32>{}));
}

TEST(ImagePrint, SensitiveToSampledPixelsAndSize) {
  Picture base = testPicture(256, 256);
  ImagePrint print = fingerprint(base);

  // Sample (i=0, j=0) sits at x = 256*1/128 = 2, y = 2.
  Picture sampled = base;
  sampled.row(2)[4 * 2] ^= 0x80;
  // Same pixels inside a taller picture: the size is part of the print.
  Picture taller = testPicture(256, 257);
  // Alpha counts twice: premultiplied colour and the alpha byte itself.
  Picture alpha = base;
  alpha.row(2)[4 * 2 + 3] = 0;

  struct Case {
    const char* name;
    const Picture& picture;
  } cases[] = {{"sampled_pixel", sampled}, {"size", taller}, {"alpha", alpha}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(fingerprint(c.picture), print);
  }

  // Pixels between the samples are not looked at.
  Picture between = base;
  between.row(0)[0] ^= 0xFF;
  EXPECT_EQ(fingerprint(between), print);
}

TEST(ImagePrint, PremultipliesBeforeSampling) {
  // Fully transparent pixels print alike whatever colour they carry.
  Picture a = testPicture(64, 64), b = a;
  for (size_t i = 0; i < a.pixels.size(); i += 4) {
    a.pixels[i + 3] = b.pixels[i + 3] = 0;
    b.pixels[i] ^= 0x55;
  }
  EXPECT_EQ(fingerprint(a), fingerprint(b));
}

TEST(ImagePrint, EmptyPictureHasZeroSum) {
  Picture empty;
  ImagePrint print = fingerprint(empty);
  EXPECT_EQ(print.w, 0);
  EXPECT_EQ(print.sum, (std::array<uint8_t, 32>{}));
}

TEST(ImagePrint, TinyPictureSamplesRepeatedPixels) {
  // 1 x 1: every sample is the one pixel; must not read outside it.
  Picture one = testPicture(1, 1);
  Picture other = one;
  other.pixels[1] ^= 0x80;
  EXPECT_NE(fingerprint(one), fingerprint(other));
}

}  // namespace
}  // namespace tandemly
