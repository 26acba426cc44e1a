/*
 * An in-memory clipboard backend for tests. A test drives it through the Copy, SetBusy, FailInit,
 * FailWrites and NotifyChange calls, while the ClipboardBackend members read and write the same
 * Content under mu_. Every replacement goes through replaceLocked, which bumps seq_ and drops the
 * promised formats and the promise book, so the sequence number moves as on a real clipboard.
 * Paste plays the part of another program pasting a promise: it renders one format through book_,
 * then withdraws it. notify_ has a mutex of its own, held while it runs.
 */
#include "clipboard/fake_backend.h"

#include <algorithm>

#include "image/png_codec.h"

namespace tandemly {

FakeBackend::FakeBackend() = default;

// The caller holds mu_. Clearing promised_ makes a Paste of an older promise fail.
void FakeBackend::replaceLocked(Content content) {
  content_ = std::move(content);
  promised_.clear();
  book_.Clear();
  ++seq_;
}

void FakeBackend::Copy(Content content) {
  std::lock_guard g(mu_);
  replaceLocked(std::move(content));
}

void FakeBackend::CopyText(std::string text) {
  Content c;
  c.text = std::move(text);
  Copy(std::move(c));
}

void FakeBackend::CopyPNG(Bytes png) {
  Content c;
  c.png = std::move(png);
  Copy(std::move(c));
}

void FakeBackend::CopyFiles(std::vector<std::string> paths) {
  Content c;
  c.files = std::move(paths);
  Copy(std::move(c));
}

// While busy, reads fail or come back empty, and mark values are unreadable; writes are
// unaffected.
void FakeBackend::SetBusy(bool busy) {
  std::lock_guard g(mu_);
  busy_ = busy;
}

// nullopt clears the injected failure.
void FakeBackend::FailInit(std::optional<Error> error) {
  std::lock_guard g(mu_);
  initError_ = std::move(error);
}

void FakeBackend::FailWrites(std::optional<Error> error) {
  std::lock_guard g(mu_);
  writeError_ = std::move(error);
}

void FakeBackend::NotifyChange() {
  std::lock_guard g(notifyMu_);
  if (notify_) notify_();
}

// Only a format still listed in promised_ can be pasted.
Result<Bytes> FakeBackend::Paste(PromiseFormat format, const std::string& requester) {
  {
    std::lock_guard g(mu_);
    if (std::find(promised_.begin(), promised_.end(), format) == promised_.end())
      return fail("format not on the clipboard");
  }
  // Fetches may take long; the clipboard stays usable meanwhile.
  auto promises = book_.Current();
  if (promises.empty()) return fail("format not on the clipboard");
  auto block = renderPromise(promises, format, requester);
  // A failed render leaves the format promised, so it can be asked for again.
  if (!block) return block;
  {
    std::lock_guard g(mu_);
    // Rendered data stays as ordinary data, and is not asked for again.
    std::erase(promised_, format);
    ++seq_;
  }
  // Called after mu_ is released.
  book_.NoteOwnWrite();
  return block;
}

FakeBackend::Content FakeBackend::Current() const {
  std::lock_guard g(mu_);
  return content_;
}

std::vector<FilePromise> FakeBackend::Promises() const { return book_.Current(); }

std::vector<PromiseFormat> FakeBackend::PromisedFormats() const {
  std::lock_guard g(mu_);
  return promised_;
}

int FakeBackend::Writes() const {
  std::lock_guard g(mu_);
  return writes_;
}

Status FakeBackend::Init() {
  std::lock_guard g(mu_);
  if (initError_) return fail(*initError_);
  return {};
}

uint32_t FakeBackend::SequenceNumber() {
  std::lock_guard g(mu_);
  return seq_;
}

Concealment FakeBackend::ConcealmentLevel() {
  std::lock_guard g(mu_);
  MarkProbe probe{
      .available = [&](std::string_view name) { return content_.marks.contains(name); },
      .readDWORD = [&](std::string_view name) -> std::optional<uint32_t> {
        auto it = content_.marks.find(name);
        // Busy hides mark values but not their presence, so a busy clipboard can still report
        // Excluded but never NoHistory.
        if (busy_ || it == content_.marks.end() || it->second.size() < 4) return std::nullopt;
        const Bytes& b = it->second;
        // Little-endian: bytes 01 00 00 00 give 1, and four zero bytes give 0, which yields
        // NoHistory.
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      },
  };
  return concealmentFromMarks(probe);
}

std::vector<std::string> FakeBackend::ReadFiles() {
  std::lock_guard g(mu_);
  if (busy_) return {};
  auto files = content_.files;
  // Cut to kMaxClipboardFiles, as the Windows backend does.
  if (files.size() > kMaxClipboardFiles) files.resize(kMaxClipboardFiles);
  return files;
}

Result<Bytes> FakeBackend::ReadImagePNG() {
  std::lock_guard g(mu_);
  if (busy_) return fail("clipboard busy");
  if (!content_.png) return fail("format not on the clipboard");
  return *content_.png;
}

Result<std::string> FakeBackend::ReadText() {
  std::lock_guard g(mu_);
  if (busy_) return fail("clipboard busy");
  // An empty text counts as no text, as the interface requires.
  if (!content_.text || content_.text->empty()) return fail("no text on the clipboard");
  return *content_.text;
}

Status FakeBackend::WriteText(std::string_view text) {
  std::lock_guard g(mu_);
  if (writeError_) return fail(*writeError_);
  ++writes_;
  Content c;
  c.text = std::string(text);
  replaceLocked(std::move(c));
  return {};
}

Status FakeBackend::WritePicture(const Picture& picture) {
  // Checked before the write error, so an empty picture fails with "empty image" even when writes
  // are set to fail.
  if (picture.width <= 0 || picture.height <= 0) return fail("empty image");
  // Read back, the picture comes from the clipboard's own encoding, not
  // from the bytes the program received.
  auto png = encodePNG(picture);
  if (!png) return fail(png.error());
  std::lock_guard g(mu_);
  if (writeError_) return fail(*writeError_);
  ++writes_;
  Content c;
  c.png = std::move(*png);
  replaceLocked(std::move(c));
  return {};
}

Status FakeBackend::PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  {
    std::lock_guard g(mu_);
    if (writeError_) return fail(*writeError_);
    ++writes_;
    Content marked;
    // The promise marks become ordinary marks, so ConcealmentLevel reports whatever level they
    // give.
    for (auto& mark : promiseMarks()) marked.marks.emplace(std::string(mark.name), mark.value);
    bool picture = offersPicture(promises);
    replaceLocked(std::move(marked));
    // FileList is always promised; Picture only when offersPicture says so.
    promised_ = {PromiseFormat::FileList};
    if (picture) promised_.push_back(PromiseFormat::Picture);
    book_.Put(std::move(promises), markOwnWrite);
  }
  // Runs after mu_ is released and after seq_ was bumped. A callback that reads SequenceNumber,
  // which takes mu_, therefore sees the new number instead of blocking.
  if (markOwnWrite) markOwnWrite();
  return {};
}

// NotifyChange holds notifyMu_ while calling, so once this returns the previous function is
// neither running nor called again.
void FakeBackend::SetChangeNotifier(std::function<void()> notify) {
  std::lock_guard g(notifyMu_);
  notify_ = std::move(notify);
}

}  // namespace tandemly
