#pragma once
// The X11 clipboard (CLIPBOARD, through xcb), for Linux desktops and for
// Wayland sessions through XWayland.
//  - The sequence number counts XFixes selection-owner changes; our own
//    take-overs are counted when they happen, so markOwnWrite sees them.
//    Foreign changes also wake the watcher at once.
//  - Reads go to the owning program with a deadline; TARGETS is asked once
//    per change. While we own the clipboard, reads are served from our offer.
//  - Writes make us the owner; requests are answered on the event thread.
//  - On destruction, ordinary content is handed to a running clipboard
//    manager so that it can still be pasted after we exit. Destruction
//    waits for a paste of a promise that is being fetched.
//
// Thread safety: every member may be called from any thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.h"
#include "clipboard/x11_connection_x11.h"
#include "clipboard/x11_event_loop_x11.h"
#include "clipboard/x11_promise_renderer_x11.h"
#include "clipboard/x11_selection_owner_x11.h"
#include "clipboard/x11_selection_reader_x11.h"
#include "core/log.h"

namespace tandemly {

// Targets that mark content as a password, which monitors must not record.
inline constexpr std::string_view kPasswordHintTarget = "x-kde-passwordManagerHint";

class X11Backend final : public ClipboardBackend {
 public:
  struct Options {
    std::string display;  // empty: $DISPLAY
    // How long a read waits for the owning program (and for each INCR piece).
    std::chrono::milliseconds timeout{1000};
    // How long the exit waits for a clipboard manager to take our content.
    std::chrono::milliseconds handOverTimeout{2000};
    // The most data one read takes (the bound of a Windows clipboard block).
    size_t maxReadBytes = size_t(512) << 20;
    std::shared_ptr<Logger> log;  // optional
  };

  X11Backend();
  explicit X11Backend(Options options);
  ~X11Backend() override;

  Status Init() override;
  uint32_t SequenceNumber() override;
  Concealment ConcealmentLevel() override;
  std::vector<std::string> ReadFiles() override;
  Result<Bytes> ReadImagePNG() override;
  Result<std::string> ReadText() override;
  Status WriteText(std::string_view text) override;
  Status WritePicture(const Picture& picture) override;
  Status PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) override;
  void SetChangeNotifier(std::function<void()> notify) override;

 private:
  struct Parts;  // what Init makes

  // The targets on the clipboard now, asked once per sequence number.
  Result<std::vector<xcb_atom_t>> targets();
  bool offered(const std::vector<xcb_atom_t>& targets, xcb_atom_t target) const;
  Result<X11Data> read(xcb_atom_t target);
  Status own(std::shared_ptr<X11Offer> offer);
  void onOwnerChange(const xcb_generic_event_t& event, xcb_atom_t clipboard, xcb_window_t self);
  Parts* parts();

  const Options options_;
  std::mutex initMu_;  // serialises Init; parts_ is set once, under it
  std::unique_ptr<Parts> parts_;
  std::atomic<Parts*> ready_{nullptr};

  std::atomic<uint32_t> seq_{1};

  std::mutex cacheMu_;  // guards the cached targets; not held while reading
  uint32_t cachedSeq_ = 0;
  std::optional<Result<std::vector<xcb_atom_t>>> cachedTargets_;

  std::mutex notifyMu_;  // held while the notifier runs, so clearing it waits
  std::function<void()> notify_;
};

}  // namespace tandemly
