#pragma once
// One connection to the X server, shared by the backend's parts.
//
// Thread safety: xcb lets any thread send requests and wait for their
// replies; every member here may be called from any thread. Only the event
// loop (x11_event_loop_x11.h) takes events off the connection.
#include <xcb/xcb.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

// Frees what xcb allocated for a reply.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

class X11Connection {
 public:
  // Connects to display (":N"); an empty name uses $DISPLAY. Fails when the
  // server cannot be reached or lacks the XFixes extension.
  static Result<std::shared_ptr<X11Connection>> Open(const std::string& display);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  uint8_t xfixesFirstEvent() const { return xfixesFirstEvent_; }
  bool hasResourceExtension() const { return hasRes_; }

  // The atom of a name, interned once and cached; XCB_ATOM_NONE when the
  // server does not answer.
  xcb_atom_t Atom(std::string_view name);

  // The largest property payload in bytes that one ChangeProperty may carry
  // under the core protocol's maximum request size; larger data goes INCR.
  size_t MaxChunk() const { return maxChunk_; }

  // An unmapped input-only window for selection traffic.
  xcb_window_t CreateWindow(uint32_t eventMask);
  void DestroyWindow(xcb_window_t window);

  // Reads a whole property (any type) of window; deleteIt as GetProperty's
  // delete flag. Fails when it holds more than maxBytes.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    Bytes bytes;
  };
  Result<Property> GetProperty(xcb_window_t window, xcb_atom_t property, bool deleteIt, size_t maxBytes);

  bool Broken() const { return xcb_connection_has_error(c_) != 0; }
  void Flush() { xcb_flush(c_); }

 private:
  explicit X11Connection(xcb_connection_t* c) : c_(c) {}
  Status setUp(int screen);

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  uint8_t xfixesFirstEvent_ = 0;
  bool hasRes_ = false;
  size_t maxChunk_ = 0;

  std::mutex mu_;  // guards atoms_; never held while waiting for the server
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

}  // namespace tandemly
