/*
 * Implements the clipboard backend over the Win32 clipboard API. Most Win32Backend members first
 * test IsClipboardFormatAvailable, which needs no open clipboard, then call the free helpers,
 * which open it through ScopedClipboard only for as long as they copy data in or out. Writes build
 * their global block before opening, empty the clipboard, and give up ownership of the block only
 * once SetClipboardData succeeds. Conversions such as UTF-16 to UTF-8 and DIB to PNG happen partly
 * after the clipboard is closed. File promises are forwarded to promises_, and concealment comes
 * from registered mark formats via concealmentFromMarks.
 */
#include "clipboard/backend_win32.h"

#include <shellapi.h>

#include <cstring>

#include "clipboard/system_backend.h"
#include "clipboard/utf16.h"
#include "clipboard/win32_access_win32.h"
#include "image/dib.h"
#include "image/png_codec.h"

namespace tandemly {

std::shared_ptr<ClipboardBackend> newSystemClipboardBackend() { return std::make_shared<Win32Backend>(); }

Concealment clipboardConcealed() {
  // Marks are found by their registered format id; a name with id 0 counts as absent and yields no
  // value.
  MarkProbe probe{
      .available =
          [](std::string_view name) {
            UINT id = registeredFormat(name);
            return id != 0 && IsClipboardFormatAvailable(id);
          },
      .readDWORD = [](std::string_view name) -> std::optional<uint32_t> {
        UINT id = registeredFormat(name);
        if (id == 0) return std::nullopt;
        return readDWORD(id);
      },
  };
  return concealmentFromMarks(probe);
}

std::vector<std::string> clipboardFiles() {
  ScopedClipboard clipboard;
  if (!clipboard.isOpen()) return {};
  auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
  if (!drop) return {};
  // The index 0xFFFFFFFF makes DragQueryFileW return the number of files instead of a name.
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  std::vector<std::string> paths;
  // Files beyond kMaxClipboardFiles are dropped without notice.
  for (UINT i = 0; i < count && i < kMaxClipboardFiles; ++i) {
    // With a null buffer the call returns the length without the NUL, so the buffer is one longer
    // and is then trimmed at its first NUL.
    UINT length = DragQueryFileW(drop, i, nullptr, 0);
    std::u16string buffer(size_t(length) + 1, u'\0');
    DragQueryFileW(drop, i, reinterpret_cast<LPWSTR>(buffer.data()), length + 1);
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    paths.push_back(utf16ToUtf8(buffer));
  }
  return paths;
}

Result<Bytes> readClipboardImage() {
  // CF_DIBV5 is tried before CF_DIB. If neither yields a picture, decoded keeps the last failure;
  // if CF_DIBV5 is absent but CF_DIB decodes, the loop ends with that picture.
  Result<Picture> decoded = fail("format not on the clipboard");
  {
    ScopedClipboard clipboard;
    if (!clipboard.isOpen()) return fail("clipboard busy");
    for (UINT format : {UINT(CF_DIBV5), UINT(CF_DIB)}) {
      auto block = globalBytes(format);
      if (!block) {
        decoded = fail(block.error());
        continue;
      }
      decoded = decodeDIB(*block);
      if (decoded) break;
    }
  }  // closed before the slow part, so other programs are not kept waiting
  if (!decoded) return fail(decoded.error());
  return encodePNG(*decoded);
}

Status writeImage(const Picture& picture) {
  // The DIB block is built before the clipboard is opened, so it is not held during the
  // conversion.
  auto block = dibGlobal(picture);
  if (!block) return fail(block.error());
  ScopedClipboard clipboard;
  if (!clipboard.isOpen()) return fail("clipboard is busy");
  EmptyClipboard();
  // If this fails, block still owns the memory and frees it on return.
  if (!SetClipboardData(CF_DIBV5, block->get())) return fail(lastWin32Error("SetClipboardData"));
  block->release();  // the system owns it now
  return {};
}

// Text is read and written directly as CF_UNICODETEXT; the three operations
// of the text access (initialise, read, write one item) need nothing more.
Status Win32Backend::Init() { return {}; }

// The number changes with every clipboard change, including this program's own writes.
uint32_t Win32Backend::SequenceNumber() { return GetClipboardSequenceNumber(); }

Concealment Win32Backend::ConcealmentLevel() { return clipboardConcealed(); }

std::vector<std::string> Win32Backend::ReadFiles() {
  if (!IsClipboardFormatAvailable(CF_HDROP)) return {};
  return clipboardFiles();
}

Result<Bytes> Win32Backend::ReadImagePNG() {
  if (!IsClipboardFormatAvailable(CF_DIBV5) && !IsClipboardFormatAvailable(CF_DIB))
    return fail("format not on the clipboard");
  return readClipboardImage();
}

Result<std::string> Win32Backend::ReadText() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return fail("format not on the clipboard");
  std::u16string wide;
  {
    ScopedClipboard clipboard;
    if (!clipboard.isOpen()) return fail("clipboard busy");
    auto block = globalBytes(CF_UNICODETEXT);
    if (!block) return fail(block.error());
    // The block's byte size halved gives whole UTF-16 units; an odd trailing byte is dropped.
    wide.resize(block->size() / 2);
    std::memcpy(wide.data(), block->data(), wide.size() * 2);
  }
  // The text ends at its first NUL, whatever the block's size.
  if (auto end = wide.find(u'\0'); end != std::u16string::npos) wide.resize(end);
  if (wide.empty()) return fail("empty clipboard text");
  return utf16ToUtf8(wide);
}

Status Win32Backend::WriteText(std::string_view text) {
  std::u16string wide = utf8ToUtf16(text);
  // The terminator is part of the block, since CF_UNICODETEXT is read up to its NUL. For example,
  // "hé" is 2 units plus NUL, so 6 bytes.
  wide.push_back(u'\0');
  Bytes bytes(wide.size() * 2);
  std::memcpy(bytes.data(), wide.data(), bytes.size());
  UniqueGlobal block = globalFromBytes(bytes);
  if (!block.get()) return fail(lastWin32Error("GlobalAlloc"));
  ScopedClipboard clipboard;
  if (!clipboard.isOpen()) return fail("clipboard is busy");
  if (!EmptyClipboard()) return fail(lastWin32Error("EmptyClipboard"));
  if (!SetClipboardData(CF_UNICODETEXT, block.get())) return fail(lastWin32Error("SetClipboardData"));
  // Ownership is released only after SetClipboardData succeeded; every earlier return frees the
  // block.
  block.release();
  return {};
}

Status Win32Backend::WritePicture(const Picture& picture) { return writeImage(picture); }

Status Win32Backend::PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  return promises_.PromiseFiles(std::move(promises), std::move(markOwnWrite));
}

}  // namespace tandemly
