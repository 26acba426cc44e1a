/*
 * Exercises MemoryBackend as a single-slot clipboard: each successful write replaces everything it
 * holds and moves the sequence number, while a refused write leaves both the content and the
 * number as they were. A file promise takes the slot as well, so it hides the picture, and the
 * next text write drops it. Its mark callback runs once when the promise is put.
 */
#include "clipboard/memory_backend.h"

#include <gtest/gtest.h>

#include "image/png_codec.h"

namespace tandemly {
namespace {

TEST(MemoryBackend, HoldsTheLastWrite) {
  MemoryBackend b;
  ASSERT_TRUE(b.Init());
  EXPECT_FALSE(b.ReadText());
  EXPECT_FALSE(b.ReadImagePNG());
  uint32_t seq = b.SequenceNumber();

  ASSERT_TRUE(b.WriteText("текст"));
  EXPECT_NE(b.SequenceNumber(), seq);
  EXPECT_EQ(b.ReadText().value_or(""), "текст");

  // Four bytes per pixel, so 2 x 1 needs 8 bytes; the second pixel's alpha of 128 checks that
  // partial transparency survives the PNG round trip.
  Picture p{.width = 2, .height = 1, .pixels = {255, 0, 0, 255, 0, 0, 255, 128}};
  seq = b.SequenceNumber();
  ASSERT_TRUE(b.WritePicture(p));
  EXPECT_NE(b.SequenceNumber(), seq);
  EXPECT_FALSE(b.ReadText());  // a write replaces the whole content
  auto png = b.ReadImagePNG();
  ASSERT_TRUE(png);
  auto back = decodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, p.pixels);

  // A picture whose pixels do not match its size is refused and changes nothing.
  seq = b.SequenceNumber();
  // A 3 x 3 picture needs 36 bytes but only 3 are given.
  EXPECT_FALSE(b.WritePicture(Picture{.width = 3, .height = 3, .pixels = {1, 2, 3}}));
  EXPECT_EQ(b.SequenceNumber(), seq);
  EXPECT_TRUE(b.ReadImagePNG());

  int marked = 0;
  // The empty list is refused without running its callback, so the single mark counted afterwards
  // comes from the second put.
  EXPECT_FALSE(b.PutFilePromise({}, [&] { ++marked; }));
  ASSERT_TRUE(b.PutFilePromise({FilePromise{.Name = "a.txt"}}, [&] { ++marked; }));
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(b.Promises().size(), 1u);
  EXPECT_FALSE(b.ReadImagePNG());
  EXPECT_TRUE(b.ReadFiles().empty());
  ASSERT_TRUE(b.WriteText("x"));
  EXPECT_TRUE(b.Promises().empty());
}

}  // namespace
}  // namespace tandemly
