/*
 * Tests the file-promise layer. dropFiles builds a block of wide, NUL-terminated paths after a
 * fixed header. renderPromise fetches every promise through its callback and packs the results
 * into that block, or into a DIBV5 when a single picture is asked for. PromiseBook keeps only the
 * latest list and its owner's callback. Each fetch logs its name and requester, so tests can check
 * the order of fetches and that a refusal comes before any fetch.
 */
#include "clipboard/promise.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clipboard/utf16.h"
#include "image/dib.h"
#include "test_pictures.h"

namespace tandemly {
namespace {

// The 20-byte header holds the path offset (20), a two-field point, the non-client flag and the
// wide flag (1). Each path follows in UTF-16LE with its own NUL, and one extra NUL ends the list.
// U+1F600 becomes the pair D83D DE00, stored low byte first as 3dd8 00de.
TEST(DropFiles, LayoutWithWideCharactersAndNULs) {
  // "a" then "😀" (U+1F600, a surrogate pair) and "ж".
  Bytes block = dropFiles({"a", "\xF0\x9F\x98\x80\xD0\xB6"});
  std::string expected =
      "14000000"  // pFiles = 20
      "00000000" "00000000"  // drop point
      "00000000"  // non-client
      "01000000"  // wide characters
      "6100" "0000"  // "a", NUL
      "3dd8" "00de" "3604" "0000"  // D83D DE00, U+0436, NUL
      "0000";  // end of list
  EXPECT_EQ(hexEncode(block), expected);
}

TEST(DropFiles, EmptyListIsHeaderAndFinalNUL) {
  // The 24 zero digits are the 12 bytes of the point and non-client fields; with no paths, only
  // the closing NUL follows the header.
  EXPECT_EQ(hexEncode(dropFiles({})), "14000000" + std::string(24, '0') + "01000000" + "0000");
}

// Valid cases must convert exactly both ways. In the broken input each bad byte becomes its own
// U+FFFD: one for the stray 0x80, two for the overlong C0 AF and two for the cut E2 82.
TEST(Utf16, RoundTripsAndReplacesBrokenInput) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ascii", "C:\\Users\\a.txt", u"C:\\Users\\a.txt"},
      {"cyrillic", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", u"файл"},
      {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
  }
  // A stray continuation byte, an overlong slash and a cut sequence.
  EXPECT_EQ(utf8ToUtf16("a\x80" "b\xC0\xAF" "c\xE2\x82"), u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD");
  // A lone high surrogate in the middle.
  EXPECT_EQ(utf16ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\xEF\xBF\xBDy");
}

// log is captured by reference, so it must outlive every fetch; path may be a failure, which the
// fetch returns as its result.
FilePromise promiseOf(std::string name, bool image, std::vector<std::string>& log, Result<std::string> path) {
  return FilePromise{name, image, [name, &log, path](const std::string& requester) {
                       log.push_back(name + " for " + requester);
                       return path;
                     }};
}

TEST(RenderPromise, FetchesEveryPromiseInOrder) {
  std::vector<std::string> log;
  std::vector<FilePromise> promises = {promiseOf("one", false, log, std::string("/d/one")),
                                       promiseOf("two", false, log, std::string("/d/two"))};
  // The requester is passed to each fetch in turn, and the block keeps the paths in promise order.
  auto block = renderPromise(promises, PromiseFormat::FileList, "explorer.exe");
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(*block, dropFiles({"/d/one", "/d/two"}));
  EXPECT_EQ(log, (std::vector<std::string>{"one for explorer.exe", "two for explorer.exe"}));
}

TEST(RenderPromise, AnyFailedFetchFailsThePaste) {
  std::vector<std::string> log;
  std::vector<FilePromise> promises = {promiseOf("one", false, log, std::string("/d/one")),
                                       promiseOf("two", false, log, fail("download failed")),
                                       promiseOf("three", false, log, std::string("/d/three"))};
  auto block = renderPromise(promises, PromiseFormat::FileList, "x");
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().text(), "download failed");
  // The error text passes through unchanged, and the fetches stop at the failing one.
  EXPECT_EQ(log.size(), 2u);  // the third is not fetched after a failure
}

class PictureFile : public ::testing::Test {
 protected:
  // The directory is per process, under TANDEMLY_TEST_TMP or /tmp, so parallel runs do not share
  // files; TearDown removes it with everything written.
  void SetUp() override {
    const char* tmp = std::getenv("TANDEMLY_TEST_TMP");
    dir = std::filesystem::path(tmp ? tmp : "/tmp") / ("promise-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const Bytes& data) {
    auto path = (dir / name).string();
    // Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path;
  }
  std::filesystem::path dir;
};

// The fetched file is decoded from PNG and re-encoded, so the block must match encodeDIBV5 of the
// same pixels byte for byte.
TEST_F(PictureFile, SinglePicturePromiseRendersDIBV5) {
  Picture pic = testing::testPicture(5, 3);
  std::string path = write("shot.png", testing::pngOf(pic));
  std::vector<std::string> log;
  std::vector<FilePromise> promises = {promiseOf("shot.png", true, log, path)};
  ASSERT_TRUE(offersPicture(promises));
  auto block = renderPromise(promises, PromiseFormat::Picture, "paint.exe");
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(*block, *encodeDIBV5(pic));
}

TEST_F(PictureFile, PictureRenderFailsOnUnreadableFile) {
  std::string notPicture = write("notes.png", Bytes{'h', 'i'});
  std::vector<std::string> log;
  struct Case {
    const char* name;
    Result<std::string> path;
  } cases[] = {{"not_a_picture", notPicture}, {"missing", (dir / "gone.png").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = renderPromise({promiseOf("p", true, log, c.path)}, PromiseFormat::Picture, "x");
    EXPECT_FALSE(block);
  }
}

// Only exactly one promise flagged as an image offers a picture. The empty log shows that two
// promises are refused before any fetch.
TEST(OffersPicture, OnlyASinglePicture) {
  std::vector<std::string> log;
  auto pic = promiseOf("a.png", true, log, std::string("/a.png"));
  auto doc = promiseOf("a.txt", false, log, std::string("/a.txt"));
  EXPECT_TRUE(offersPicture({pic}));
  EXPECT_FALSE(offersPicture({doc}));
  EXPECT_FALSE(offersPicture({pic, pic}));
  EXPECT_FALSE(renderPromise({pic, pic}, PromiseFormat::Picture, "x"));
  EXPECT_TRUE(log.empty());  // refused before any fetch
}

// The second Put replaces both the list and the callback, so NoteOwnWrite adds 10 rather than 1.
TEST(PromiseBook, ReplacedByNextAndClearedWhenTaken) {
  PromiseBook book;
  int marks = 0;
  std::vector<std::string> log;
  book.Put({promiseOf("a", false, log, std::string("/a"))}, [&] { ++marks; });
  book.Put({promiseOf("b", false, log, std::string("/b")), promiseOf("c", false, log, std::string("/c"))},
           [&] { marks += 10; });
  ASSERT_EQ(book.Current().size(), 2u);
  EXPECT_EQ(book.Current()[0].Name, "b");
  book.NoteOwnWrite();
  EXPECT_EQ(marks, 10);  // the latest owner is told
  book.Clear();
  EXPECT_TRUE(book.Current().empty());
}

// The three marks come in a fixed order. The first carries a single zero byte and the other two
// carry four zero bytes, a 32-bit zero.
TEST(PromiseMarks, NamesAndValuesInOrder) {
  auto marks = promiseMarks();
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].name, "ExcludeClipboardContentFromMonitorProcessing");
  EXPECT_EQ(marks[0].value, Bytes{0});
  EXPECT_EQ(marks[1].name, "CanIncludeInClipboardHistory");
  EXPECT_EQ(marks[1].value, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(marks[2].name, "CanUploadToCloudClipboard");
  EXPECT_EQ(marks[2].value, (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tandemly
