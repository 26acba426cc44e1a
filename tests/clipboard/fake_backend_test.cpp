// The fake backend under the suite every backend must pass.
#include "clipboard/fake_backend.h"

#include "backend_contract.h"
#include "clipboard/utf16.h"
#include "image/dib.h"

namespace tandemly::testing {

// Reads a DROPFILES block back into paths, the way a pasting program does.
Result<std::vector<std::string>> parseDropFiles(const Bytes& block) {
  // The 20-byte header is the Windows DROPFILES layout. Byte 0 is the low byte of the list offset
  // (20), and byte 16 is the low byte of the wide-character flag. The minimum of 22 bytes is the
  // header plus one UTF-16 unit.
  if (block.size() < 22 || block[0] != 20 || block[16] != 1) return fail("bad DROPFILES header");
  std::vector<std::string> paths;
  std::u16string current;
  // Little-endian UTF-16 units start at offset 20, and each NUL ends a path. For example, "a" NUL
  // NUL gives {"a"}, and a block of only a NUL gives an empty list.
  for (size_t i = 20; i + 1 < block.size(); i += 2) {
    char16_t unit = char16_t(block[i] | block[i + 1] << 8);
    if (unit != 0) {
      current += unit;
      continue;
    }
    if (current.empty()) return paths;  // the final NUL
    paths.push_back(utf16ToUtf8(current));
    current.clear();
  }
  // The bytes ran out before the empty path that ends the list.
  return fail("DROPFILES list not terminated");
}

struct FakeHarness {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  // backend and fake point at the same object, so the contract drives the base interface while the
  // harness uses the fake's extra calls.
  std::shared_ptr<ClipboardBackend> backend = fake;

  void CopyText(std::string text) { fake->CopyText(std::move(text)); }
  void CopyPicture(const Picture& picture) { fake->CopyPNG(pngOf(picture)); }
  void CopyFiles(std::vector<std::string> paths) { fake->CopyFiles(std::move(paths)); }
  void CopyConcealedText(std::string text) {
    FakeBackend::Content c;
    c.text = std::move(text);
    c.marks["ExcludeClipboardContentFromMonitorProcessing"] = {0};
    fake->Copy(std::move(c));
  }
  Result<std::vector<std::string>> PasteFiles() {
    auto block = fake->Paste(PromiseFormat::FileList, Requester());
    // A failed paste keeps the fake's error, so a failing fetch shows up as a failed paste.
    if (!block) return fail(block.error());
    return parseDropFiles(*block);
  }
  Result<Picture> PastePicture() {
    auto block = fake->Paste(PromiseFormat::Picture, Requester());
    if (!block) return fail(block.error());
    return decodeDIB(*block);
  }
  std::string Requester() { return "explorer.exe"; }
  // The fake changes its sequence number during the copy itself, so checking it once is enough and
  // nothing is waited for.
  void AwaitChange(uint32_t since) { EXPECT_NE(fake->SequenceNumber(), since); }  // synchronous
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, BackendContract, ::testing::Types<FakeHarness>);

TEST(FakeBackend, PromiseOffersPictureOnlyForASinglePicture) {
  FakeBackend b;
  auto fetch = [](const std::string&) { return std::string("/x"); };
  struct Case {
    const char* name;
    std::vector<FilePromise> promises;
    size_t formats;
  } cases[] = {
      {"one_picture", {{"a.png", true, fetch}}, 2},
      {"one_document", {{"a.pdf", false, fetch}}, 1},
      {"two_pictures", {{"a.png", true, fetch}, {"b.png", true, fetch}}, 1},
  };
  // The same backend is reused, and each PutFilePromise replaces the previous promise. Only a
  // single picture adds the Picture format, and FileList is always first.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b.PutFilePromise(c.promises, [] {}));
    EXPECT_EQ(b.PromisedFormats().size(), c.formats);
    EXPECT_EQ(b.PromisedFormats().front(), PromiseFormat::FileList);
  }
}

TEST(FakeBackend, DropFilesParsesBack) {
  std::vector<std::string> paths = {"C:\\a b\\c.txt", "D:\\😀\\ж"};
  // dropFiles and parseDropFiles must round-trip paths with spaces, Cyrillic and a character
  // outside the BMP, which takes a UTF-16 surrogate pair.
  auto back = parseDropFiles(dropFiles(paths));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, paths);
}

}  // namespace tandemly::testing
