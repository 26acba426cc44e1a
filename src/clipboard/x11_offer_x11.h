#pragma once
// What the program puts on the clipboard: the targets it answers and how
// the data of each is made. Three kinds: data ready at the write, data made
// on the first request (a picture as BMP), and data of promised files, made
// only after the files were fetched.
//
// Thread safety: built by one thread before it is shared; then every member
// may be called from any thread.
#include <xcb/xcb.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/promise.h"
#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

class X11Offer {
 public:
  using MakeFromFiles = std::function<Result<Bytes>(const std::vector<std::string>& paths)>;

  struct Target {
    xcb_atom_t target;
    xcb_atom_t type;
    uint8_t format = 8;
    std::function<Result<Bytes>()> make;  // lazy targets
    MakeFromFiles fromFiles;              // promised targets
  };

  void Add(xcb_atom_t target, xcb_atom_t type, Bytes data);
  void AddLazy(xcb_atom_t target, xcb_atom_t type, std::function<Result<Bytes>()> make);
  void AddPromised(xcb_atom_t target, xcb_atom_t type, MakeFromFiles make);

  // Makes this the offer of promised files; markOwnWrite is called after
  // every render that serves a paste.
  void SetPromises(std::vector<FilePromise> promises, std::function<void()> markOwnWrite);
  bool IsPromise() const { return !promises_.empty(); }
  // Ordinary content may outlive the program in a clipboard manager;
  // promises may not, since nobody could fetch them any more.
  bool Savable() const { return !IsPromise(); }

  std::vector<xcb_atom_t> Targets() const;
  const Target* Find(xcb_atom_t target) const;

  // The data of a target. Lazy data is made now, once; promised data only
  // when Render made it already (no fetch starts here).
  Result<std::shared_ptr<const Bytes>> Data(xcb_atom_t target);
  // True for a promised target not rendered yet.
  bool NeedsRender(xcb_atom_t target) const;
  // Fetches the promised files unless an earlier render did, then makes the
  // target's data. requester names the pasting program; it is asked only
  // when a fetch is needed. Slow: runs on the renderer's thread.
  Status Render(xcb_atom_t target, const std::function<std::string()>& requester);

 private:
  std::vector<Target> targets_;
  std::vector<FilePromise> promises_;
  std::function<void()> markOwnWrite_;

  mutable std::mutex mu_;  // guards the two below
  std::map<xcb_atom_t, std::shared_ptr<const Bytes>> made_;
  std::optional<std::vector<std::string>> paths_;  // fetched files
};

}  // namespace tandemly
