#pragma once
// A clipboard in memory, scripted by tests: other programs' copies, a busy
// clipboard, failing writes, pastes of promised files. It behaves like the
// Windows clipboard where the watcher can tell: every change moves the
// sequence number, pictures written are re-encoded when read back, promises
// carry their marks and are rendered when pasted.
//
// Thread safety: every member may be called from any thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.h"

namespace tandemly {

class FakeBackend final : public ClipboardBackend {
 public:
  // Everything another program puts on the clipboard in one copy.
  struct Content {
    std::optional<std::string> text;
    std::optional<Bytes> png;
    std::vector<std::string> files;
    std::map<std::string, Bytes, std::less<>> marks;  // registered formats by name
  };

  FakeBackend();

  // --- the other programs' side ---
  // Replaces the content as one copy: one sequence step. A promise on the
  // clipboard is gone afterwards.
  void Copy(Content content);
  void CopyText(std::string text);
  void CopyPNG(Bytes png);
  void CopyFiles(std::vector<std::string> paths);
  // While busy, reads fail as when another program holds the clipboard open.
  void SetBusy(bool busy);
  // Makes Init or the writes fail with error (none: succeed again).
  void FailInit(std::optional<Error> error);
  void FailWrites(std::optional<Error> error);
  // Calls the change notifier, as a backend that hears of changes at once does.
  void NotifyChange();
  // A program named requester pastes the given promised format: the
  // promises are fetched and the rendered block returned (DROPFILES or
  // CF_DIBV5 bytes), which then stays on the clipboard.
  Result<Bytes> Paste(PromiseFormat format, const std::string& requester);

  // --- inspection ---
  Content Current() const;
  std::vector<FilePromise> Promises() const;
  // The formats a paste could ask for now.
  std::vector<PromiseFormat> PromisedFormats() const;
  int Writes() const;

  // --- ClipboardBackend ---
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
  // Replaces the content; the caller holds mu_.
  void replaceLocked(Content content);

  mutable std::mutex mu_;
  uint32_t seq_ = 1;
  Content content_;
  std::vector<PromiseFormat> promised_;
  bool busy_ = false;
  std::optional<Error> initError_, writeError_;
  int writes_ = 0;
  PromiseBook book_;

  std::mutex notifyMu_;  // held while the notifier runs, so clearing it waits
  std::function<void()> notify_;
};

}  // namespace tandemly
