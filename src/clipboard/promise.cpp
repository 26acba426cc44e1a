/*
 * Builds the data a paste of promised files receives, on any platform. PromiseBook keeps the
 * current promises and the own-write callback under one mutex. renderPromise checks that the
 * format is offered, fetches for the requester, then returns either the DROPFILES block or the
 * first file decoded and encoded as CF_DIBV5.
 */
#include "clipboard/promise.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "clipboard/concealment.h"
#include "clipboard/utf16.h"
#include "image/decode.h"
#include "image/dib.h"

namespace tandemly {

bool offersPicture(const std::vector<FilePromise>& promises) {
  // Exactly one promise flagged Image; two pictures are offered only as a file list.
  return promises.size() == 1 && promises.front().Image;
}

std::vector<PromiseMark> promiseMarks() {
  return {
      {kExcludeFromMonitorMark, Bytes{0}},
      {kHistoryMark, Bytes{0, 0, 0, 0}},
      {kCloudMark, Bytes{0, 0, 0, 0}},
  };
}

void PromiseBook::Put(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  std::lock_guard g(mu_);
  current_ = std::move(promises);
  markOwnWrite_ = std::move(markOwnWrite);
}

void PromiseBook::Clear() {
  // markOwnWrite_ is kept; only the promises go.
  std::lock_guard g(mu_);
  current_.clear();
}

std::vector<FilePromise> PromiseBook::Current() const {
  std::lock_guard g(mu_);
  return current_;
}

void PromiseBook::NoteOwnWrite() const {
  std::function<void()> mark;
  {
    std::lock_guard g(mu_);
    mark = markOwnWrite_;
  }
  if (mark) mark();
}

Result<std::vector<std::string>> fetchPromises(const std::vector<FilePromise>& promises,
                                               const std::string& requester) {
  std::vector<std::string> paths;
  paths.reserve(promises.size());
  for (const auto& p : promises) {
    // A promise without Fetch fails the whole list, and paths fetched before it are dropped.
    if (!p.Fetch) return fail("promise " + p.Name + ": nothing to fetch with");
    auto path = p.Fetch(requester);
    if (!path) return fail(path.error());
    paths.push_back(std::move(*path));
  }
  return paths;
}

Bytes dropFiles(const std::vector<std::string>& paths) {
  std::u16string list;
  for (const auto& p : paths) {
    list += utf8ToUtf16(p);
    list += u'\0';
  }
  list += u'\0';
  // Example: one path "a" gives the list a, NUL, NUL (3 units), so 20 + 6 = 26 bytes. Of the
  // header, only byte 0 (offset 20) and byte 16 (wide) are non-zero.
  Bytes block(20 + 2 * list.size(), 0);
  block[0] = 20;   // pFiles
  block[16] = 1;   // fWide
  for (size_t i = 0; i < list.size(); ++i) {
    // Each UTF-16 unit is stored low byte first.
    block[20 + 2 * i] = uint8_t(list[i]);
    block[21 + 2 * i] = uint8_t(list[i] >> 8);
  }
  return block;
}

Result<Picture> readPictureFile(const std::string& path) {
  // The same bound as a clipboard block: no picture within the size limits
  // needs more.
  constexpr uintmax_t kMaxPictureFile = uintmax_t(512) << 20;
  std::error_code ec;
  // The size is checked before reading, so an oversized file is never loaded.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error::system("stat " + path, ec));
  if (size > kMaxPictureFile) return fail("picture file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": cannot read");
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("read " + path + ": failed");
  return decodePicture(data);
}

Result<Bytes> renderPromise(const std::vector<FilePromise>& promises, PromiseFormat format,
                            const std::string& requester) {
  if (promises.empty()) return fail("nothing promised");
  // Checked before fetching, so no download runs for a format that cannot be served.
  if (format == PromiseFormat::Picture && !offersPicture(promises)) return fail("no picture promised");
  auto paths = fetchPromises(promises, requester);
  if (!paths) return fail(paths.error());
  if (format == PromiseFormat::FileList) return dropFiles(*paths);
  // Only the first path is read; offersPicture has ensured there is exactly one.
  auto picture = readPictureFile(paths->front());
  if (!picture) return fail(picture.error());
  return encodeDIBV5(*picture);
}

}  // namespace tandemly
