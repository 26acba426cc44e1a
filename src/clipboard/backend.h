#pragma once
// The clipboard of one platform, as the watcher needs it. Content crosses
// this interface in one form only: UTF-8 text, pictures read as PNG and
// written as decoded pictures, full paths in clipboard order.
//
// Thread safety: a backend is called from the watcher's polling thread and
// from writers on any thread at the same time; every member must be safe for
// that. No member is called with a lock of the caller held.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/concealment.h"
#include "clipboard/promise.h"
#include "core/encoding.h"
#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

// File lists longer than this are cut; the rest is dropped without notice.
inline constexpr size_t kMaxClipboardFiles = 100;

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // Prepares the platform facility; called before anything else. Calling it
  // again after it succeeded does nothing.
  virtual Status Init() = 0;

  // Changes whenever the clipboard's content changes, own writes included.
  // Cheap: polled every 250 ms.
  virtual uint32_t SequenceNumber() = 0;

  virtual Concealment ConcealmentLevel() = 0;

  // The copied files, at most kMaxClipboardFiles; empty when there are none
  // or the clipboard cannot be read now.
  virtual std::vector<std::string> ReadFiles() = 0;
  // The copied picture encoded as PNG; an error when there is none.
  virtual Result<Bytes> ReadImagePNG() = 0;
  // The copied text; an error when there is none (an empty text included).
  virtual Result<std::string> ReadText() = 0;

  // Each write replaces the clipboard's whole content.
  virtual Status WriteText(std::string_view text) = 0;
  virtual Status WritePicture(const Picture& picture) = 0;
  // Puts the promises (a non-empty list) with their marks and calls
  // markOwnWrite after the put and after each render that serves a paste.
  virtual Status PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) = 0;

  // Backends that learn of foreign changes at once call notify then, so the
  // watcher need not wait for its next tick. After a call with an empty
  // function returns, the previous one is no longer running nor called.
  virtual void SetChangeNotifier(std::function<void()> notify) = 0;
};

}  // namespace tandemly
