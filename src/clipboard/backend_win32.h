#pragma once
// The Windows clipboard: polled by its sequence number (no listener window),
// pictures as CF_DIBV5 / CF_DIB, files as CF_HDROP, text as CF_UNICODETEXT,
// file promises through delayed rendering on a window of their own.
//
// Thread safety: every member may be called from any thread; each call that
// opens the clipboard opens and closes it on the calling thread.
#include "clipboard/backend.h"
#include "clipboard/promise_window_win32.h"

namespace tandemly {

class Win32Backend final : public ClipboardBackend {
 public:
  Status Init() override;
  uint32_t SequenceNumber() override;
  Concealment ConcealmentLevel() override;
  std::vector<std::string> ReadFiles() override;
  Result<Bytes> ReadImagePNG() override;
  Result<std::string> ReadText() override;
  Status WriteText(std::string_view text) override;
  Status WritePicture(const Picture& picture) override;
  Status PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) override;
  // Windows is polled; nothing calls the notifier.
  void SetChangeNotifier(std::function<void()>) override {}

 private:
  PromiseWindow promises_;
};

// The mark levels on the clipboard now.
Concealment clipboardConcealed();
// Up to kMaxClipboardFiles paths of CF_HDROP; empty when absent or busy.
std::vector<std::string> clipboardFiles();
// The clipboard's DIB as PNG (fastest level).
Result<Bytes> readClipboardImage();
// Replaces the clipboard's content with the picture as CF_DIBV5.
Status writeImage(const Picture& picture);

}  // namespace tandemly
