/*
 * Reads one selection conversion. Each call makes a window of its own, which the Destroy guard
 * removes on every return path. It asks for the conversion at CurrentTime, waits up to timeout_
 * for a SelectionNotify that matches the selection and target, then reads the property and deletes
 * it. If the property's type is INCR, the data arrives in pieces through receiveIncr.
 */
#include "clipboard/x11_selection_reader_x11.h"

#include "clipboard/x11_incr_x11.h"

namespace tandemly {

X11SelectionReader::X11SelectionReader(std::shared_ptr<X11Connection> x, X11EventLoop& loop,
                                       std::chrono::milliseconds timeout, size_t maxBytes)
    : x_(std::move(x)), loop_(loop), timeout_(timeout), maxBytes_(maxBytes) {}

Result<X11Data> X11SelectionReader::Convert(xcb_atom_t selection, xcb_atom_t target) {
  if (!loop_.Running()) return fail("x11: the connection to the X server is closed");
  xcb_atom_t property = x_->Atom("TANDEMLY_SELECTION");
  xcb_window_t window = x_->CreateWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
  struct Destroy {
    X11Connection& x;
    xcb_window_t w;
    ~Destroy() { x.DestroyWindow(w); }
  } destroy{*x_, window};
  // The inbox is made before the request is sent, so an early answer cannot arrive before anything
  // is listening for it.
  X11Inbox inbox(loop_, window);

  xcb_convert_selection(x_->get(), window, selection, target, property, XCB_CURRENT_TIME);
  x_->Flush();
  auto notify = inbox.Next(std::chrono::steady_clock::now() + timeout_, [&](const X11Event& e) {
    return e.type() == XCB_SELECTION_NOTIFY && e.as<xcb_selection_notify_event_t>().selection == selection &&
           e.as<xcb_selection_notify_event_t>().target == target;
  });
  if (!notify) return fail(Error("x11: the clipboard owner does not answer", std::make_error_code(std::errc::timed_out)));
  if (notify->as<xcb_selection_notify_event_t>().property == XCB_ATOM_NONE)
    return fail("x11: the clipboard does not hold this format");

  // Deleting the property on read is also what tells an INCR sender to send its first piece.
  auto first = x_->GetProperty(window, property, true, maxBytes_);
  if (!first) return fail(first.error());
  X11Data data{first->type, first->format, std::move(first->bytes), false};
  // Without INCR the first read is the whole value, and incremental stays false.
  if (first->type != x_->Atom("INCR")) return data;

  auto all = receiveIncr(*x_, inbox, window, property, timeout_, maxBytes_);
  if (!all) return fail(all.error());
  // The pieces carry the real type; the marker's type was INCR.
  return X11Data{all->type, all->format, std::move(all->bytes), true};
}

}  // namespace tandemly
