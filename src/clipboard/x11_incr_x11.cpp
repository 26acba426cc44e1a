/*
 * Runs both sides of INCR transfers. X11IncrSender keeps one Transfer per requestor window and
 * property and one loop subscription per window: Start writes the marker, each PropertyNotify
 * delete from the requestor makes sendNext write the next piece, and end drops the transfer and,
 * once no transfer uses the window, its watch. Expire ends transfers that stalled. receiveIncr is
 * the requestor's loop: wait for a new value, read it with delete, append, until an empty piece
 * arrives.
 */
#include "clipboard/x11_incr_x11.h"

#include <algorithm>

namespace tandemly {

X11IncrSender::X11IncrSender(std::shared_ptr<X11Connection> x, X11EventLoop& loop,
                             std::chrono::milliseconds stallTimeout)
    : x_(std::move(x)), loop_(loop), stallTimeout_(stallTimeout) {}

X11IncrSender::~X11IncrSender() {
  // Each watched window still holds a subscription whose sink points at this object.
  for (auto& [window, token] : watched_) loop_.Unsubscribe(token);
}

void X11IncrSender::Start(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                          std::shared_ptr<const Bytes> data) {
  if (!watched_.contains(requestor)) {
    // Our interest in the requestor's window, before it can delete anything.
    uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // StructureNotify brings the window's DestroyNotify, which ends its transfers.
    xcb_change_window_attributes(x_->get(), requestor, XCB_CW_EVENT_MASK, mask);
    watched_[requestor] = loop_.Subscribe(requestor, [this](const xcb_generic_event_t& e) { onEvent(e); });
  }
  // The marker holds one 32-bit item, the total size, capped at UINT32_MAX for larger data.
  uint32_t size = uint32_t(std::min<size_t>(data->size(), UINT32_MAX));
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, requestor, property, x_->Atom("INCR"), 32, 1, &size);
  // Assigning to the key replaces a transfer already running to this property, restarting it at
  // offset 0.
  transfers_[{requestor, property}] = Transfer{type, format, std::move(data), 0, std::chrono::steady_clock::now()};
  x_->Flush();
}

void X11IncrSender::sendNext(const Key& key, Transfer& t) {
  size_t unit = t.format / 8;
  // Rounded down to whole items: with format 32 the unit is 4, so a limit of 262,122 bytes gives
  // pieces of 262,120, passed as 65,530 items.
  size_t chunk = x_->MaxChunk() / unit * unit;
  // Once offset reaches the size, n is 0.
  size_t n = std::min(chunk, t.data->size() - t.offset);
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, key.first, key.second, t.type, t.format,
                      uint32_t(n / unit), t.data->data() + t.offset);
  x_->Flush();
  t.offset += n;
  t.lastProgress = std::chrono::steady_clock::now();
  // The empty piece just written ends it; the requestor only deletes it.
  if (n == 0) end(key);
}

void X11IncrSender::onEvent(const xcb_generic_event_t& event) {
  uint8_t type = event.response_type & 0x7f;
  if (type == XCB_DESTROY_NOTIFY) {
    xcb_window_t gone = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
    // Keys are gathered first because end erases from transfers_, which this loop would still be
    // walking.
    std::vector<Key> keys;
    for (auto& [key, t] : transfers_)
      if (key.first == gone) keys.push_back(key);
    for (auto& key : keys) end(key);
    return;
  }
  if (type != XCB_PROPERTY_NOTIFY) return;
  auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
  // Only a delete by the requestor asks for the next piece; the delete of the marker itself brings
  // the first piece.
  if (notify.state != XCB_PROPERTY_DELETE) return;
  auto it = transfers_.find({notify.window, notify.atom});
  if (it == transfers_.end()) return;
  sendNext(it->first, it->second);
}

void X11IncrSender::end(const Key& key) {
  transfers_.erase(key);
  xcb_window_t window = key.first;
  // The window stays watched while another transfer to it runs, such as one to a second property.
  bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](auto& kv) { return kv.first.first == window; });
  if (more) return;
  if (auto it = watched_.find(window); it != watched_.end()) {
    loop_.Unsubscribe(it->second);
    watched_.erase(it);
    // Clears our event mask on the requestor's window, undoing what Start selected.
    uint32_t mask[] = {XCB_EVENT_MASK_NO_EVENT};
    xcb_change_window_attributes(x_->get(), window, XCB_CW_EVENT_MASK, mask);
    x_->Flush();
  }
}

void X11IncrSender::Expire() {
  auto now = std::chrono::steady_clock::now();
  std::vector<Key> stale;
  for (auto& [key, t] : transfers_)
    if (now - t.lastProgress > stallTimeout_) stale.push_back(key);
  for (auto& key : stale) end(key);
}

Result<X11Connection::Property> receiveIncr(X11Connection& x, X11Inbox& inbox, xcb_window_t window,
                                            xcb_atom_t property, std::chrono::milliseconds stepTimeout,
                                            size_t maxBytes) {
  X11Connection::Property all;
  while (true) {
    // The deadline is set anew for each piece, so stepTimeout bounds the gap between pieces, not
    // the whole transfer.
    auto next = inbox.Next(std::chrono::steady_clock::now() + stepTimeout, [&](const X11Event& e) {
      if (e.type() != XCB_PROPERTY_NOTIFY) return false;
      auto& n = e.as<xcb_property_notify_event_t>();
      return n.window == window && n.atom == property && n.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!next) return fail(Error("x11: the clipboard owner stopped sending", std::make_error_code(std::errc::timed_out)));
    // Reading with delete asks the owner for the next piece.
    auto piece = x.GetProperty(window, property, true, maxBytes - all.bytes.size());
    if (!piece) return fail(piece.error());
    // An empty piece ends the transfer; if it is the first, the result keeps type XCB_ATOM_NONE
    // and format 0.
    if (piece->bytes.empty()) return all;
    all.type = piece->type;
    all.format = piece->format;
    all.bytes.insert(all.bytes.end(), piece->bytes.begin(), piece->bytes.end());
  }
}

}  // namespace tandemly
