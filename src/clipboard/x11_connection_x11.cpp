/*
 * Wraps one xcb connection. Open connects and runs setUp, which finds the root of the chosen
 * screen, works out how much property data one request can carry, and requires XFixes. Atom
 * interns names through a cache guarded by a mutex, CreateWindow and DestroyWindow manage
 * input-only windows under the root, and GetProperty reads a whole property up to a byte limit.
 * The destructor disconnects, so the shared_ptr returned by Open owns the connection.
 */
#include "clipboard/x11_connection_x11.h"

#include <xcb/res.h>
#include <xcb/xfixes.h>

namespace tandemly {

namespace {
// ChangeProperty's own fields take 24 bytes of the request.
constexpr size_t kChangePropertyHeader = 24;
}  // namespace

X11Connection::~X11Connection() { xcb_disconnect(c_); }

Result<std::shared_ptr<X11Connection>> X11Connection::Open(const std::string& display) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (int err = xcb_connection_has_error(c); err != 0) {
    // xcb_connect returns a connection object even when it fails, and that object must still be
    // freed.
    xcb_disconnect(c);
    return fail("x11: cannot connect to display " + (display.empty() ? std::string("$DISPLAY") : display) +
                " (xcb error " + std::to_string(err) + ")");
  }
  std::shared_ptr<X11Connection> x(new X11Connection(c));
  if (auto st = x->setUp(screen); !st) return fail(st.error());
  return x;
}

Status X11Connection::setUp(int screen) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto it = xcb_setup_roots_iterator(setup);
  // Step to the requested screen; rem reaching 0 means the number is past the last screen.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("x11: no screen " + std::to_string(screen));
  root_ = it.data->root;
  // The core limit, not the BIG-REQUESTS one: ICCCM sizes INCR chunks by it,
  // and every requestor can take a property of this size in one piece.
  maxChunk_ = size_t(setup->maximum_request_length) * 4 - kChangePropertyHeader;

  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return fail("x11: the server lacks the XFixes extension");
  // XFixes event codes are numbered from this base, which the event loop needs to recognise them.
  xfixesFirstEvent_ = fixes->first_event;
  // XFixes answers nothing before the client says which version it speaks.
  XReply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
  if (!version) return fail("x11: XFixes does not answer");

  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c_, &xcb_res_id);
  hasRes_ = res && res->present;
  return {};
}

xcb_atom_t X11Connection::Atom(std::string_view name) {
  {
    std::lock_guard g(mu_);
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  }
  // The round trip runs without the lock, so two threads may intern the same name at once; the
  // server gives both the same atom, and emplace keeps the first entry.
  auto cookie = xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data());
  XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookie, nullptr));
  // A failure is not cached, so the next call asks the server again.
  if (!reply) return XCB_ATOM_NONE;
  std::lock_guard g(mu_);
  atoms_.emplace(std::string(name), reply->atom);
  return reply->atom;
}

xcb_window_t X11Connection::CreateWindow(uint32_t eventMask) {
  xcb_window_t w = xcb_generate_id(c_);
  uint32_t values[] = {eventMask};
  // A 1x1 input-only window placed off screen: it takes part in selections and events but never
  // shows.
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  // Flushed at once so the request does not wait in the buffer behind later ones.
  xcb_flush(c_);
  return w;
}

void X11Connection::DestroyWindow(xcb_window_t window) {
  xcb_destroy_window(c_, window);
  xcb_flush(c_);
}

Result<X11Connection::Property> X11Connection::GetProperty(xcb_window_t window, xcb_atom_t property, bool deleteIt,
                                                           size_t maxBytes) {
  // The length is counted in 4-byte units, with one extra so that an oversize property shows up as
  // bytes_after. Example: maxBytes 10 asks for 3 units (12 bytes); an 11-byte property arrives
  // whole and is caught by the length check below.
  uint32_t units = uint32_t(std::min<size_t>(maxBytes / 4 + 1, UINT32_MAX / 4));
  auto cookie = xcb_get_property(c_, deleteIt, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
  xcb_generic_error_t* err = nullptr;
  XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, cookie, &err));
  if (!reply) {
    // The error may be null, for example when the connection is broken; it is then reported as
    // code 0.
    uint8_t code = err ? err->error_code : 0;
    std::free(err);
    return fail("x11: GetProperty failed (error " + std::to_string(code) + ")");
  }
  if (reply->bytes_after > 0) {
    // Too large: remove it anyway when asked, so an INCR owner is not left waiting.
    if (deleteIt) xcb_delete_property(c_, window, property);
    return fail("x11: data larger than " + std::to_string(maxBytes) + " bytes");
  }
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  auto* data = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
  int length = xcb_get_property_value_length(reply.get());
  // This catches a property that fits in the rounded-up request but still exceeds maxBytes.
  if (length > 0 && size_t(length) > maxBytes) return fail("x11: data larger than " + std::to_string(maxBytes) + " bytes");
  if (length > 0) p.bytes.assign(data, data + length);
  return p;
}

}  // namespace tandemly
