#include "clipboard/clipboard.h"

#include "clipboard/sha256.h"
#include "image/decode.h"
#include "image/png_codec.h"

namespace tandemly {

namespace {
// Clipboards re-encode pictures they are given (Windows derives CF_DIB from
// our CF_DIBV5), so for a while any picture seen is taken as our own.
constexpr auto kImageEchoWindow = std::chrono::seconds(3);
}  // namespace

Clipboard::Clipboard(std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<Clock> clock, Hooks hooks)
    : backend_(std::move(backend)), clock_(std::move(clock)), hooks_(std::move(hooks)) {}

Result<std::shared_ptr<Clipboard>> Clipboard::NewClipboard(std::shared_ptr<ClipboardBackend> backend,
                                                           std::shared_ptr<Clock> clock, Hooks hooks) {
  if (auto st = backend->Init(); !st) return fail(st.error());
  return std::make_shared<Clipboard>(std::move(backend), std::move(clock), std::move(hooks));
}

void Clipboard::markOwnWrite() {
  ownSeq_.store(backend_->SequenceNumber());
  ownAt_.store(unixMillis(clock_->Now()));
}

Status Clipboard::Apply(std::string_view text) {
  auto sum = sha256(asBytes(text));
  {
    std::lock_guard g(mu_);
    lastAppliedText_ = sum;
  }
  Status written = backend_->WriteText(text);
  // Even a failed write may have changed the clipboard.
  markOwnWrite();
  return written;
}

Status Clipboard::ApplyImage(std::span<const uint8_t> picture) {
  auto decoded = decodePicture(picture);
  if (!decoded) return fail(decoded.error());
  ImagePrint print = fingerprint(*decoded);
  {
    std::lock_guard g(mu_);
    lastAppliedImage_ = print;
    imageEchoUntil_ = clock_->Monotonic() + kImageEchoWindow;
  }
  Status written = backend_->WritePicture(*decoded);
  markOwnWrite();
  return written;
}

void Clipboard::NoteImageFile(std::span<const uint8_t> picture) {
  auto decoded = decodePicture(picture);
  if (!decoded) return;
  ImagePrint print = fingerprint(*decoded);
  std::lock_guard g(mu_);
  lastAppliedImage_ = print;
}

Status Clipboard::PromiseFiles(std::vector<FilePromise> promises) {
  if (promises.empty()) return {};
  // The backend may render long after this call; the clipboard may be gone.
  std::weak_ptr<Clipboard> self = weak_from_this();
  return backend_->PutFilePromise(std::move(promises), [self] {
    if (auto clipboard = self.lock()) clipboard->markOwnWrite();
  });
}

bool Clipboard::pictureIsEcho(const Bytes& picture, bool inEchoWindow, const ImagePrint& last) {
  if (inEchoWindow) return true;
  if (last.w <= 0) return false;
  // Decode only when the size already matches: the header is cheap, pixels are not.
  auto header = readPNGHeader(picture);
  if (!header || header->width != last.w || header->height != last.h) return false;
  auto decoded = decodePNG(picture);
  return decoded && fingerprint(*decoded) == last;
}

std::optional<Change> Clipboard::settle(const std::string& text, const Bytes& picture, bool picturesAllowed) {
  std::array<uint8_t, 32> textSum{};
  if (!text.empty()) textSum = sha256(asBytes(text));
  bool inEchoWindow = false, textEcho = false;
  ImagePrint last;
  {
    std::lock_guard g(mu_);
    inEchoWindow = clock_->Monotonic() < imageEchoUntil_;
    textEcho = !text.empty() && textSum == lastAppliedText_;
    last = lastAppliedImage_;
  }

  bool pictureEcho = !picture.empty() && pictureIsEcho(picture, inEchoWindow, last);
  if (!picture.empty() && picturesAllowed && !pictureEcho) {
    if (auto header = readPNGHeader(picture)) {
      Change c;
      c.Width = header->width;
      c.Height = header->height;
      if (picture.size() <= kMaxClipImage) {
        c.Image = picture;
      } else {
        c.TooLarge = int64_t(picture.size());
        c.LargeImage = picture;
      }
      return c;
    }
  }
  // A text that came with our own picture is part of the same echo.
  if ((!picture.empty() && pictureEcho) || text.empty() || textEcho || text.size() > kMaxClipText)
    return std::nullopt;
  Change c;
  c.Text = text;
  return c;
}

}  // namespace tandemly
