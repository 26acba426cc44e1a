#pragma once
// The clipboard of a computer without one (no X display): it holds what the
// program writes and nothing else ever changes it. The program then runs as
// a hub: remote clips still enter the history and are relayed to the other
// computers and phones, and "copy" from the history keeps working for them.
//
// Thread safety: every member may be called from any thread.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.h"

namespace tandemly {

class MemoryBackend final : public ClipboardBackend {
 public:
  MemoryBackend() = default;

  Status Init() override { return {}; }
  uint32_t SequenceNumber() override;
  Concealment ConcealmentLevel() override { return Concealment::None; }
  // No file manager pastes here: promised files are kept but never listed.
  std::vector<std::string> ReadFiles() override { return {}; }
  Result<Bytes> ReadImagePNG() override;
  Result<std::string> ReadText() override;

  Status WriteText(std::string_view text) override;
  Status WritePicture(const Picture& picture) override;
  Status PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) override;
  // Nothing outside the program changes this clipboard.
  void SetChangeNotifier(std::function<void()>) override {}

  // The promises put last; empty once something else was written.
  std::vector<FilePromise> Promises() const;

 private:
  mutable std::mutex mu_;
  uint32_t seq_ = 1;
  std::optional<std::string> text_;
  // Kept decoded and encoded only when read: nobody may ever read it.
  std::optional<Picture> picture_;
  std::vector<FilePromise> promises_;
};

}  // namespace tandemly
