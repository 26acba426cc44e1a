#pragma once
// INCR, the piecewise transfer of selection data too large for one property
// (ICCCM section 2.7.2). The owner puts an INCR marker holding the size; each
// time the requestor deletes the property, the owner writes the next piece;
// a piece of length zero ends the transfer.
#include <xcb/xcb.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "clipboard/x11_connection_x11.h"
#include "clipboard/x11_event_loop_x11.h"
#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

// The owner's side: any number of transfers at once, each to its own
// requestor window and property.
//
// Thread safety: used on the event loop thread only.
class X11IncrSender {
 public:
  X11IncrSender(std::shared_ptr<X11Connection> x, X11EventLoop& loop, std::chrono::milliseconds stallTimeout);
  ~X11IncrSender();
  X11IncrSender(const X11IncrSender&) = delete;
  X11IncrSender& operator=(const X11IncrSender&) = delete;

  // Puts the INCR marker on the requestor's property; the caller then sends
  // SelectionNotify. Pieces follow as the requestor deletes the property.
  // A transfer already running to the same property is replaced.
  void Start(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, uint8_t format,
             std::shared_ptr<const Bytes> data);
  // Drops transfers whose requestor took no piece within the stall timeout
  // (a program that died or forgot us).
  void Expire();
  size_t Active() const { return transfers_.size(); }

 private:
  struct Transfer {
    xcb_atom_t type;
    uint8_t format;
    std::shared_ptr<const Bytes> data;
    size_t offset = 0;
    std::chrono::steady_clock::time_point lastProgress;
  };
  using Key = std::pair<xcb_window_t, xcb_atom_t>;

  void onEvent(const xcb_generic_event_t& event);
  void sendNext(const Key& key, Transfer& t);
  void end(const Key& key);

  const std::shared_ptr<X11Connection> x_;
  X11EventLoop& loop_;
  const std::chrono::milliseconds stallTimeout_;
  std::map<Key, Transfer> transfers_;
  std::map<xcb_window_t, uint64_t> watched_;  // requestor windows and their subscriptions
};

// The requestor's side: after a SelectionNotify whose property held INCR
// (and was deleted while reading it), collects the pieces that arrive on
// window's property. Each piece must come within stepTimeout of the last.
// The result carries the pieces' type and format.
Result<X11Connection::Property> receiveIncr(X11Connection& x, X11Inbox& inbox, xcb_window_t window, xcb_atom_t property,
                          std::chrono::milliseconds stepTimeout, size_t maxBytes);

}  // namespace tandemly
