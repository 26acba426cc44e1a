#pragma once
// The backend of the platform the program was built for; each platform's
// backend files define it.
#include <memory>

#include "clipboard/backend.h"

namespace tandemly {

// Never null. Where the platform's clipboard cannot be used at all (Linux
// without an X display), the backend's Init fails with the reason, which
// Clipboard::NewClipboard then returns.
std::shared_ptr<ClipboardBackend> newSystemClipboardBackend();

// A backend for a platform without a usable clipboard: Init fails with the
// given error, and nothing else is ever called.
class UnavailableBackend final : public ClipboardBackend {
 public:
  explicit UnavailableBackend(Error why) : why_(std::move(why)) {}
  Status Init() override { return fail(why_); }
  uint32_t SequenceNumber() override { return 0; }
  Concealment ConcealmentLevel() override { return Concealment::None; }
  std::vector<std::string> ReadFiles() override { return {}; }
  Result<Bytes> ReadImagePNG() override { return fail(why_); }
  Result<std::string> ReadText() override { return fail(why_); }
  Status WriteText(std::string_view) override { return fail(why_); }
  Status WritePicture(const Picture&) override { return fail(why_); }
  Status PutFilePromise(std::vector<FilePromise>, std::function<void()>) override { return fail(why_); }
  void SetChangeNotifier(std::function<void()>) override {}

 private:
  Error why_;
};

}  // namespace tandemly
