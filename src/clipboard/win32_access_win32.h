#pragma once
// Small pieces of clipboard access on Windows shared by the backend and the
// promise window.
//
// The clipboard is opened per thread: a ScopedClipboard opens and closes it
// on the thread that made it, so every read that opens it runs, from open to
// close, inside one call on one thread.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

// Opens the clipboard for this thread (owner may be null), retrying every
// 10 ms for up to 1 second: other programs hold it open for short moments.
// Closes it on destruction when it was opened.
class ScopedClipboard {
 public:
  explicit ScopedClipboard(HWND owner = nullptr);
  ~ScopedClipboard();
  ScopedClipboard(const ScopedClipboard&) = delete;
  ScopedClipboard& operator=(const ScopedClipboard&) = delete;

  bool isOpen() const { return open_; }
  // The failure of the last OpenClipboard attempt when not open.
  Error openError() const;

 private:
  bool open_ = false;
  DWORD lastError_ = 0;
};

// A movable global memory block owned until release().
class UniqueGlobal {
 public:
  UniqueGlobal() = default;
  explicit UniqueGlobal(HGLOBAL h) : h_(h) {}
  ~UniqueGlobal() {
    if (h_) GlobalFree(h_);
  }
  UniqueGlobal(UniqueGlobal&& o) noexcept : h_(o.release()) {}
  UniqueGlobal& operator=(UniqueGlobal&& o) noexcept {
    if (this != &o) {
      if (h_) GlobalFree(h_);
      h_ = o.release();
    }
    return *this;
  }
  HGLOBAL get() const { return h_; }
  HGLOBAL release() {
    HGLOBAL h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HGLOBAL h_ = nullptr;
};

// "op: <system message>" for the calling thread's last error.
Error lastWin32Error(std::string_view op);

// The id of a registered clipboard format; 0 on failure.
UINT registeredFormat(std::string_view name);

// The first four bytes of a format as a little-endian value; none when the
// clipboard stays busy, the format is absent or shorter than four bytes.
std::optional<uint32_t> readDWORD(UINT format);

// A copy of a format's block. The clipboard must be open.
Result<Bytes> globalBytes(UINT format);

// A movable block holding bytes; null on failure.
UniqueGlobal globalFromBytes(const Bytes& bytes);

// A filled CF_DIBV5 block. The caller hands it to the clipboard or frees it.
Result<UniqueGlobal> dibGlobal(const Picture& picture);

}  // namespace tandemly
