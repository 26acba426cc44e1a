/*
 * Holds only the program's own writes, under mu_. Text, picture and promises replace one another,
 * and every write steps seq_ by one.
 */
#include "clipboard/memory_backend.h"

#include "image/png_codec.h"

namespace tandemly {

uint32_t MemoryBackend::SequenceNumber() {
  std::lock_guard g(mu_);
  return seq_;
}

Result<Bytes> MemoryBackend::ReadImagePNG() {
  std::optional<Picture> picture;
  {
    std::lock_guard g(mu_);
    picture = picture_;
  }
  // The picture is copied under the lock and encoded outside it, so a slow encode does not hold up
  // writers.
  if (!picture) return fail("format not on the clipboard");
  return encodePNG(*picture);
}

Result<std::string> MemoryBackend::ReadText() {
  std::lock_guard g(mu_);
  // An empty string counts as no text.
  if (!text_ || text_->empty()) return fail("no text on the clipboard");
  return *text_;
}

Status MemoryBackend::WriteText(std::string_view text) {
  std::lock_guard g(mu_);
  text_ = std::string(text);
  picture_.reset();
  promises_.clear();
  ++seq_;
  return {};
}

Status MemoryBackend::WritePicture(const Picture& picture) {
  // Rejects a size outside the limits and a pixel buffer whose length is not stride times height.
  if (!pictureSizeAllowed(picture.width, picture.height) ||
      picture.pixels.size() != picture.stride() * static_cast<size_t>(picture.height))
    return fail("bad picture");
  std::lock_guard g(mu_);
  text_.reset();
  picture_ = picture;
  promises_.clear();
  ++seq_;
  return {};
}

Status MemoryBackend::PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  if (promises.empty()) return fail("no files to promise");
  {
    std::lock_guard g(mu_);
    text_.reset();
    picture_.reset();
    promises_ = std::move(promises);
    ++seq_;
  }
  // Runs after the lock is released, so the callback may call back into this backend without
  // deadlock.
  if (markOwnWrite) markOwnWrite();
  return {};
}

std::vector<FilePromise> MemoryBackend::Promises() const {
  std::lock_guard g(mu_);
  return promises_;
}

}  // namespace tandemly
