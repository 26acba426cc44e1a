/*
 * Holds the targets one clipboard offer serves and makes each target's bytes at most once, caching
 * them in made_ under mu_. Add stores data at once, AddLazy a maker run on the first Data call,
 * and AddPromised a maker from file paths that Render runs after fetching the promised files; Data
 * then serves what Render cached. Every target is offered with format 8.
 */
#include "clipboard/x11_offer_x11.h"

#include <algorithm>

namespace tandemly {

void X11Offer::Add(xcb_atom_t target, xcb_atom_t type, Bytes data) {
  // Find returns the first entry for a target, while made_ keeps the data of the last Add for it.
  targets_.push_back({target, type, 8, {}, {}});
  made_[target] = std::make_shared<const Bytes>(std::move(data));
}

void X11Offer::AddLazy(xcb_atom_t target, xcb_atom_t type, std::function<Result<Bytes>()> make) {
  targets_.push_back({target, type, 8, std::move(make), {}});
}

void X11Offer::AddPromised(xcb_atom_t target, xcb_atom_t type, MakeFromFiles make) {
  targets_.push_back({target, type, 8, {}, std::move(make)});
}

void X11Offer::SetPromises(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  promises_ = std::move(promises);
  markOwnWrite_ = std::move(markOwnWrite);
}

std::vector<xcb_atom_t> X11Offer::Targets() const {
  std::vector<xcb_atom_t> out;
  for (auto& t : targets_) out.push_back(t.target);
  return out;
}

const X11Offer::Target* X11Offer::Find(xcb_atom_t target) const {
  auto it = std::find_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.target == target; });
  return it == targets_.end() ? nullptr : &*it;
}

Result<std::shared_ptr<const Bytes>> X11Offer::Data(xcb_atom_t target) {
  const Target* t = Find(target);
  if (!t) return fail("x11: format not offered");
  std::lock_guard g(mu_);
  if (auto it = made_.find(target); it != made_.end()) return it->second;
  // A file-based target has no make, so Data serves it only after Render has filled made_.
  if (!t->make) return fail("x11: promised file not fetched yet");
  // make runs under mu_, so concurrent Data calls for a lazy target wait and find the cached
  // result; a failure is not cached.
  auto made = t->make();
  if (!made) return fail(made.error());
  auto data = std::make_shared<const Bytes>(std::move(*made));
  made_[target] = data;
  return data;
}

bool X11Offer::NeedsRender(xcb_atom_t target) const {
  const Target* t = Find(target);
  if (!t || !t->fromFiles) return false;
  std::lock_guard g(mu_);
  return !made_.contains(target);
}

Status X11Offer::Render(xcb_atom_t target, const std::function<std::string()>& requester) {
  const Target* t = Find(target);
  if (!t || !t->fromFiles) return fail("x11: format not promised");
  std::optional<std::vector<std::string>> paths;
  {
    std::lock_guard g(mu_);
    if (made_.contains(target)) return {};
    // Paths fetched once serve every file-based target; the fetch runs without mu_ held, so Data
    // and NeedsRender are not blocked meanwhile.
    paths = paths_;
  }
  if (!paths) {
    // A failed fetch keeps nothing: the next paste tries again.
    auto fetched = fetchPromises(promises_, requester());
    if (!fetched) return fail(fetched.error());
    paths = std::move(*fetched);
    std::lock_guard g(mu_);
    paths_ = paths;
  }
  auto made = t->fromFiles(*paths);
  if (!made) return fail(made.error());
  {
    std::lock_guard g(mu_);
    made_[target] = std::make_shared<const Bytes>(std::move(*made));
  }
  if (markOwnWrite_) markOwnWrite_();
  return {};
}

}  // namespace tandemly
