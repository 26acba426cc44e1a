/*
 * Helpers for the Windows clipboard. ScopedClipboard opens it and keeps retrying while another
 * program holds it. The readers copy a format's global block out between GlobalLock and
 * GlobalUnlock, and the writers fill a new movable block. globalBytes needs the clipboard already
 * open, while readDWORD opens it through ScopedClipboard for the length of its own call. Win32
 * error codes are wrapped in Error using the system category.
 */
#include "clipboard/win32_access_win32.h"

#include <chrono>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include "clipboard/utf16.h"
#include "image/dib.h"

namespace tandemly {

namespace {
constexpr auto kOpenRetryFor = std::chrono::seconds(1);
constexpr auto kOpenRetryPause = std::chrono::milliseconds(10);
// No clipboard picture within the size limits needs a larger block.
constexpr SIZE_T kMaxBlock = SIZE_T(512) << 20;
}  // namespace

ScopedClipboard::ScopedClipboard(HWND owner) {
  auto giveUpAt = std::chrono::steady_clock::now() + kOpenRetryFor;
  while (true) {
    if (OpenClipboard(owner)) {
      open_ = true;
      return;
    }
    // Kept so that openError can say why the last attempt failed once the retry window runs out.
    lastError_ = GetLastError();
    // The deadline is checked only after a failed attempt, so at least one attempt is always made.
    if (std::chrono::steady_clock::now() >= giveUpAt) return;
    std::this_thread::sleep_for(kOpenRetryPause);
  }
}

ScopedClipboard::~ScopedClipboard() {
  if (open_) CloseClipboard();
}

Error ScopedClipboard::openError() const {
  return Error::system("OpenClipboard", std::error_code(int(lastError_), std::system_category()));
}

Error lastWin32Error(std::string_view op) {
  return Error::system(op, std::error_code(int(GetLastError()), std::system_category()));
}

UINT registeredFormat(std::string_view name) {
  std::u16string wide = utf8ToUtf16(name);
  return RegisterClipboardFormatW(reinterpret_cast<LPCWSTR>(wide.c_str()));
}

std::optional<uint32_t> readDWORD(UINT format) {
  ScopedClipboard clipboard;
  if (!clipboard.isOpen()) return std::nullopt;
  HANDLE h = GetClipboardData(format);
  if (!h || GlobalSize(h) < 4) return std::nullopt;
  auto* p = static_cast<const uint8_t*>(GlobalLock(h));
  if (!p) return std::nullopt;
  // The bytes are assembled one at a time, so the value is little-endian whatever the block's
  // alignment.
  uint32_t value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  GlobalUnlock(h);
  return value;
}

Result<Bytes> globalBytes(UINT format) {
  HANDLE h = GetClipboardData(format);
  if (!h) return fail("format not on the clipboard");
  SIZE_T size = GlobalSize(h);
  // Empty and oversized blocks are refused before copying, so a copy never exceeds kMaxBlock.
  if (size == 0 || size > kMaxBlock) return fail("bad block size");
  auto* p = static_cast<const uint8_t*>(GlobalLock(h));
  if (!p) return fail("GlobalLock failed");
  Bytes copy(p, p + size);
  GlobalUnlock(h);
  return copy;
}

UniqueGlobal globalFromBytes(const Bytes& bytes) {
  UniqueGlobal block(GlobalAlloc(GMEM_MOVEABLE, bytes.size()));
  if (!block.get()) return {};
  void* p = GlobalLock(block.get());
  // When the lock fails, returning drops block, whose destructor frees the allocation; the caller
  // only sees a null holder.
  if (!p) return {};
  std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(block.get());
  return block;
}

Result<UniqueGlobal> dibGlobal(const Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return fail("empty image");
  size_t size = dibV5Size(picture);
  UniqueGlobal block(GlobalAlloc(GMEM_MOVEABLE, size));
  if (!block.get()) return fail(lastWin32Error("GlobalAlloc"));
  auto* p = static_cast<uint8_t*>(GlobalLock(block.get()));
  if (!p) return fail(lastWin32Error("GlobalLock"));
  // The fixed-size V5 header goes first, and the BGRA pixels fill the rest of the block.
  putDIBHeader(std::span<uint8_t, kDIBV5HeaderSize>(p, kDIBV5HeaderSize), picture.width, picture.height);
  fillBGRA(std::span<uint8_t>(p + kDIBV5HeaderSize, size - kDIBV5HeaderSize), picture);
  GlobalUnlock(block.get());
  return block;
}

}  // namespace tandemly
