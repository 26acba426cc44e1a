#pragma once
// Reads a selection from whichever program owns it: ConvertSelection, then
// the SelectionNotify, then the property, in pieces when the owner sends
// INCR. Every wait has a deadline, so a dead owner costs the timeout and no
// more.
//
// Thread safety: Convert may run on any thread but the event loop's, several
// at once; each uses a window of its own, so late answers to an abandoned
// read cannot reach the next one.
#include <xcb/xcb.h>

#include <chrono>
#include <memory>

#include "clipboard/x11_connection_x11.h"
#include "clipboard/x11_event_loop_x11.h"
#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

struct X11Data {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 8;
  Bytes bytes;  // format 32 data as host-order 32-bit values
  bool incremental = false;
};

class X11SelectionReader {
 public:
  // timeout bounds each wait: for the answer and for every INCR piece.
  X11SelectionReader(std::shared_ptr<X11Connection> x, X11EventLoop& loop, std::chrono::milliseconds timeout,
                     size_t maxBytes);

  // The owner's data of selection as target. Fails when nobody owns the
  // selection, the owner refuses the target, does not answer in time, or
  // sends more than maxBytes.
  Result<X11Data> Convert(xcb_atom_t selection, xcb_atom_t target);

 private:
  const std::shared_ptr<X11Connection> x_;
  X11EventLoop& loop_;
  const std::chrono::milliseconds timeout_;
  const size_t maxBytes_;
};

}  // namespace tandemly
