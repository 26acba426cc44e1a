#pragma once
// What every clipboard backend must do, as one typed test suite. A backend
// takes part by providing a harness type and instantiating the suite:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Fake, BackendContract, ::testing::Types<FakeHarness>);
//
// The harness acts as the other programs on the same clipboard:
//   std::shared_ptr<ClipboardBackend> backend;        // the backend under test, not yet initialised
//   void CopyText(std::string), CopyPicture(const Picture&), CopyFiles(std::vector<std::string>);
//   void CopyConcealedText(std::string);              // as a password manager marks it
//   Result<std::vector<std::string>> PasteFiles();    // a paste of the file list
//   Result<Picture> PastePicture();                   // a paste of the picture
//   std::string Requester();                          // who the pastes above are from
//   void AwaitChange(uint32_t since);                 // until SequenceNumber() != since
//   std::string SkipReason();                         // optional: non-empty skips the test
// Every Copy returns once the copy happened; the backend may see it later.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/backend.h"
#include "image/png_codec.h"
#include "test_pictures.h"
#include "watch_fixture.h"

namespace tandemly::testing {

template <class Harness>
class BackendContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // Harnesses over a real system facility may find it missing here.
    if constexpr (requires { h.SkipReason(); })
      if (std::string why = h.SkipReason(); !why.empty()) GTEST_SKIP() << why;
    auto st = h.backend->Init();
    ASSERT_TRUE(st) << st.error().text();
  }
  ClipboardBackend& backend() { return *h.backend; }

  // A foreign copy that the backend has seen.
  template <class Copy>
  void copied(Copy copy) {
    uint32_t before = backend().SequenceNumber();
    copy();
    h.AwaitChange(before);
  }

  Harness h;
};

TYPED_TEST_SUITE_P(BackendContract);

TYPED_TEST_P(BackendContract, TextRoundTripsBothWays) {
  auto& b = this->backend();
  const std::string text = "Привет, world 😀\nline two";
  uint32_t before = b.SequenceNumber();
  ASSERT_TRUE(b.WriteText(text));
  EXPECT_NE(b.SequenceNumber(), before);  // own writes move it too
  auto read = b.ReadText();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, text);

  this->copied([&] { this->h.CopyText("from another program"); });
  read = b.ReadText();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "from another program");
  EXPECT_EQ(b.ConcealmentLevel(), Concealment::None);
  EXPECT_FALSE(b.ReadImagePNG());
  EXPECT_TRUE(b.ReadFiles().empty());
}

TYPED_TEST_P(BackendContract, PictureRoundTripsBothWays) {
  auto& b = this->backend();
  Picture pic = testPicture(33, 17);
  ASSERT_TRUE(b.WritePicture(pic));
  auto png = b.ReadImagePNG();
  ASSERT_TRUE(png) << png.error().text();
  auto back = decodePNG(*png);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pixels, pic.pixels);

  Picture other = testPicture(9, 4, 5);
  this->copied([&] { this->h.CopyPicture(other); });
  png = b.ReadImagePNG();
  ASSERT_TRUE(png) << png.error().text();
  back = decodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 9);
  EXPECT_EQ(back->height, 4);
  EXPECT_FALSE(b.ReadText());
}

TYPED_TEST_P(BackendContract, FileListInOrderAndCapped) {
  std::vector<std::string> paths;
  for (int i = 0; i < 101; ++i) paths.push_back("/tmp/файл " + std::to_string(i) + ".txt");
  this->copied([&] { this->h.CopyFiles(paths); });
  auto files = this->backend().ReadFiles();
  ASSERT_EQ(files.size(), kMaxClipboardFiles);
  EXPECT_EQ(files.front(), paths.front());
  EXPECT_EQ(files.back(), paths[99]);
}

TYPED_TEST_P(BackendContract, PasswordManagerContentIsConcealed) {
  this->copied([&] { this->h.CopyConcealedText("s3cret"); });
  EXPECT_NE(this->backend().ConcealmentLevel(), Concealment::None);
}

TYPED_TEST_P(BackendContract, PromiseIsFetchedOnPasteWithTheRequesterName) {
  auto& b = this->backend();
  std::vector<std::string> askedBy;
  std::atomic<int> marks{0};
  std::vector<FilePromise> promises = {
      {"a.txt", false, [&](const std::string& who) { askedBy.push_back(who); return std::string("/tmp/a.txt"); }},
      {"b.txt", false, [&](const std::string& who) { askedBy.push_back(who); return std::string("/tmp/b.txt"); }},
  };
  uint32_t before = b.SequenceNumber();
  ASSERT_TRUE(b.PutFilePromise(promises, [&] { ++marks; }));
  EXPECT_NE(b.SequenceNumber(), before);
  EXPECT_EQ(marks.load(), 1);
  EXPECT_TRUE(askedBy.empty());  // nothing is fetched before a paste
  // Our promise carries the marks that keep monitors away.
  EXPECT_NE(b.ConcealmentLevel(), Concealment::None);

  auto pasted = this->h.PasteFiles();
  ASSERT_TRUE(pasted) << pasted.error().text();
  EXPECT_EQ(*pasted, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}));
  EXPECT_EQ(askedBy, (std::vector<std::string>{this->h.Requester(), this->h.Requester()}));
  EXPECT_GE(marks.load(), 2);  // the render was an own write too
}

TYPED_TEST_P(BackendContract, FailedFetchGivesAnEmptyPasteAndKeepsThePromise) {
  std::atomic<bool> ready{false};
  std::vector<FilePromise> promises = {{"late.bin", false, [&](const std::string&) -> Result<std::string> {
                                          if (!ready) return fail("not downloaded");
                                          return std::string("/tmp/late.bin");
                                        }}};
  ASSERT_TRUE(this->backend().PutFilePromise(promises, [] {}));
  EXPECT_FALSE(this->h.PasteFiles());
  ready = true;
  auto pasted = this->h.PasteFiles();
  ASSERT_TRUE(pasted) << pasted.error().text();
  EXPECT_EQ(*pasted, std::vector<std::string>{"/tmp/late.bin"});
}

TYPED_TEST_P(BackendContract, SinglePicturePromisePastesAsPicture) {
  const char* tmp = std::getenv("TANDEMLY_TEST_TMP");
  std::string dir = tmp ? tmp : "/tmp";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/contract-" + std::to_string(::getpid()) + ".png";
  Picture pic = testPicture(12, 7);
  Bytes png = pngOf(pic);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  std::vector<FilePromise> promises = {{"shot.png", true, [&](const std::string&) { return path; }}};
  ASSERT_TRUE(this->backend().PutFilePromise(promises, [] {}));
  auto pasted = this->h.PastePicture();
  std::filesystem::remove(path);
  ASSERT_TRUE(pasted) << pasted.error().text();
  EXPECT_EQ(pasted->pixels, pic.pixels);
}

TYPED_TEST_P(BackendContract, ForeignCopyEndsThePromise) {
  int fetches = 0;
  std::vector<FilePromise> promises = {{"a.txt", false, [&](const std::string&) {
                                          ++fetches;
                                          return std::string("/tmp/a.txt");
                                        }}};
  ASSERT_TRUE(this->backend().PutFilePromise(promises, [] {}));
  this->copied([&] { this->h.CopyText("taken over"); });
  EXPECT_FALSE(this->h.PasteFiles());
  EXPECT_EQ(fetches, 0);
}

// The watcher over this backend: own writes stay quiet, foreign copies are
// reported once.
TYPED_TEST_P(BackendContract, WatcherReportsForeignCopiesOnly) {
  WatchRunner run(this->h.backend);
  ASSERT_TRUE(run.clipboard().Apply("applied"));
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());

  this->copied([&] { this->h.CopyText("typed here"); });
  auto changes = run.PassUntilReported(1);
  run.Settle();  // and nothing more comes
  auto more = run.TakeChanges();
  changes.insert(changes.end(), more.begin(), more.end());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Text, "typed here");
}

REGISTER_TYPED_TEST_SUITE_P(BackendContract, TextRoundTripsBothWays, PictureRoundTripsBothWays,
                            FileListInOrderAndCapped, PasswordManagerContentIsConcealed,
                            PromiseIsFetchedOnPasteWithTheRequesterName,
                            FailedFetchGivesAnEmptyPasteAndKeepsThePromise, SinglePicturePromisePastesAsPicture,
                            ForeignCopyEndsThePromise, WatcherReportsForeignCopiesOnly);

}  // namespace tandemly::testing
