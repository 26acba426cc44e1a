#pragma once
// Our side of CLIPBOARD when we own it: takes the selection with a server
// timestamp, answers every SelectionRequest (TARGETS, TIMESTAMP, MULTIPLE
// and the formats of the offer, in INCR pieces when large), sends promised
// targets through the renderer, and on exit hands ordinary content over to
// a clipboard manager (SAVE_TARGETS on CLIPBOARD_MANAGER).
//
// Thread safety: Own, Current, HandOver may be called from any thread but
// the event loop's; requests are answered on the event loop thread. No lock
// is held while waiting for the X server.
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "clipboard/x11_connection_x11.h"
#include "clipboard/x11_event_loop_x11.h"
#include "clipboard/x11_incr_x11.h"
#include "clipboard/x11_offer_x11.h"
#include "clipboard/x11_promise_renderer_x11.h"
#include "core/error.h"

namespace tandemly {

class X11SelectionOwner {
 public:
  // timeout bounds the waits for the server's timestamp.
  X11SelectionOwner(std::shared_ptr<X11Connection> x, X11EventLoop& loop, X11PromiseRenderer& renderer,
                    std::chrono::milliseconds timeout);
  ~X11SelectionOwner();
  X11SelectionOwner(const X11SelectionOwner&) = delete;
  X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

  xcb_window_t Window() const { return window_; }

  // Makes us CLIPBOARD's owner with offer; returns once the server agreed.
  Status Own(std::shared_ptr<X11Offer> offer);
  // Our offer while we own CLIPBOARD; null after another program took it.
  std::shared_ptr<X11Offer> Current() const;

  // Asks a running clipboard manager to take a copy of our ordinary content
  // and serves it meanwhile. True when the manager confirmed within timeout;
  // false at once without a manager, a savable offer or ownership.
  bool HandOver(std::chrono::milliseconds timeout);

  // Drops INCR transfers that stalled; on the event loop thread.
  void Expire() { incr_.Expire(); }

 private:
  enum class Put { Done, Refused, NeedsRender };
  struct Request {
    xcb_window_t requestor;
    xcb_atom_t selection, target, property;
    xcb_timestamp_t time;
  };

  void onEvent(const xcb_generic_event_t& event);
  void answer(const Request& req, std::shared_ptr<X11Offer> offer, bool mayRender);
  void answerMultiple(const Request& req, const std::shared_ptr<X11Offer>& offer, bool mayRender);
  Put put(X11Offer& offer, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool mayRender);
  void writeProperty(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                     std::shared_ptr<const Bytes> data);
  void notify(const Request& req, xcb_atom_t property);
  void render(const Request& req, std::shared_ptr<X11Offer> offer, std::vector<xcb_atom_t> targets);
  Result<xcb_timestamp_t> serverTime();
  xcb_window_t ownerOf(xcb_atom_t selection);

  const std::shared_ptr<X11Connection> x_;
  X11EventLoop& loop_;
  X11PromiseRenderer& renderer_;
  const std::chrono::milliseconds timeout_;
  xcb_window_t window_ = XCB_NONE;
  uint64_t token_ = 0;
  xcb_atom_t clipboard_, targets_, timestamp_, multiple_, saveTargets_, timeProperty_;
  X11IncrSender incr_;  // event loop thread only

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::shared_ptr<X11Offer> current_;
  xcb_timestamp_t ownTime_ = 0;
  uint64_t timesSeen_ = 0;  // PropertyNotify events of timeProperty_
  xcb_timestamp_t lastTime_ = 0;
  bool saved_ = false;  // the clipboard manager answered SAVE_TARGETS
};

}  // namespace tandemly
