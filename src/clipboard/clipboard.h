#pragma once
// The program's only view of the user's clipboard. It
//  - watches it and reports every local change once, settled into one Change;
//  - writes texts and pictures that arrive from other devices (Apply,
//    ApplyImage) and puts file promises (PromiseFiles);
//  - keeps those writes from coming back as local changes, and withholds
//    content that password managers mark as not to be monitored.
//
// Thread safety: Apply, ApplyImage, NoteImageFile, PromiseFiles and
// markOwnWrite may be called from any thread, also while Watch runs. At most
// one Watch runs at a time. No lock is held while the backend works.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/backend.h"
#include "clipboard/clock.h"
#include "clipboard/image_print.h"
#include "clipboard/promise.h"
#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

inline constexpr size_t kMaxClipText = 1'048'576;    // bytes; longer texts are not reported
inline constexpr size_t kMaxClipImage = 20'971'520;  // PNG bytes; larger ones go to LargeImage

// One settled local change. Exactly one kind is filled in: Concealed, Files,
// a picture (Image or LargeImage, with Width and Height), or Text.
struct Change {
  std::string Text;
  Bytes Image;
  int Width = 0;
  int Height = 0;
  int64_t TooLarge = 0;  // PNG byte size when over kMaxClipImage
  Bytes LargeImage;
  std::vector<std::string> Files;
  bool Concealed = false;
};

class Clipboard : public std::enable_shared_from_this<Clipboard> {
 public:
  // Extra tests for platforms whose events say more than the poll.
  struct Hooks {
    // Asked for every item that is not itself concealed; true conceals the
    // whole burst. Unset: never.
    std::function<bool()> concealed;
    // The current file list, taken when an item arrives and the burst has
    // none yet. Unset on platforms whose file lists come with the poll.
    std::function<std::vector<std::string>()> files;
  };

  // Initialises the backend first; its failure is returned unchanged.
  static Result<std::shared_ptr<Clipboard>> NewClipboard(std::shared_ptr<ClipboardBackend> backend,
                                                         std::shared_ptr<Clock> clock = systemClock(),
                                                         Hooks hooks = {});

  // Polls the clipboard on a thread of its own (every 250 ms, or at once
  // when the backend notifies) and reports each settled burst, 150 ms after
  // its last item, to onChange on the caller's thread, one at a time.
  // picturesAllowed is asked once per burst. Returns when stop is requested;
  // a burst still pending then is not reported.
  void Watch(std::stop_token stop, std::function<bool()> picturesAllowed,
             std::function<void(Change)> onChange);

  // Puts a text from another device on the clipboard. That text is then
  // never reported as a local change until another text is applied.
  Status Apply(std::string_view text);
  // Decodes a picture from another device (PNG, JPEG or BMP) and puts it on
  // the clipboard; a decoding error is returned and nothing else happens.
  // Pictures seen in the next 3 seconds count as its echo.
  Status ApplyImage(std::span<const uint8_t> picture);
  // Remembers the print of a picture just stored as a file, so that pasting
  // it back onto the clipboard is not reported. Undecodable data is ignored.
  void NoteImageFile(std::span<const uint8_t> picture);
  // Replaces the clipboard's content with promised files; an empty list does
  // nothing.
  Status PromiseFiles(std::vector<FilePromise> promises);

  // Records that the program has just changed the clipboard.
  void markOwnWrite();

  // The report for one burst's text and picture (PNG); empty means absent.
  // Gives nothing when the burst is an echo of our own writes or too large.
  std::optional<Change> settle(const std::string& text, const Bytes& picture, bool picturesAllowed);

  Clipboard(std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<Clock> clock, Hooks hooks);

 private:
  struct WatchItem;
  struct WatchSession;
  struct Burst;

  std::vector<WatchItem> pollOnce(uint32_t& lastSeen);
  void pollLoop(std::stop_token stop, WatchSession& session);
  bool accept(WatchItem item, Burst& burst);
  std::optional<Change> report(Burst& burst, const std::function<bool()>& picturesAllowed);
  bool pictureIsEcho(const Bytes& picture, bool inEchoWindow, const ImagePrint& last);

  const std::shared_ptr<ClipboardBackend> backend_;
  const std::shared_ptr<Clock> clock_;
  const Hooks hooks_;

  std::atomic<uint32_t> ownSeq_{0};  // sequence number right after our last write
  std::atomic<int64_t> ownAt_{0};    // Unix ms of our last write; 0 before the first

  std::mutex mu_;  // guards the three below; never held during backend work
  std::array<uint8_t, 32> lastAppliedText_{};
  ImagePrint lastAppliedImage_;
  Clock::Instant imageEchoUntil_{};
};

}  // namespace tandemly
