/*
 * Test X clients for the selection cases that command-line tools cannot play, each on its own
 * connection with a 1×1 input-only window. The base class claims selections and answers requests,
 * and serve() starts a thread that passes every event to the virtual handle. convert() asks for a
 * conversion and waits for the reply; any other event that arrives meanwhile is set aside in
 * pending_, and the serve loop handles it next. The owner peer answers TARGETS and fixed data for
 * each target. The manager peer, on SAVE_TARGETS, copies the listed targets out of CLIPBOARD,
 * takes CLIPBOARD itself and serves those copies.
 */
#pragma once
// X clients for the cases the command-line tools cannot play: an owner that
// offers several targets at once (a password manager's text with its hint),
// an owner that never answers (a hung program), a clipboard manager, and a
// requestor that asks for MULTIPLE. Each has its own connection and thread.
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandemly::testing {

class XPeer {
 public:
  // Uses the first screen's root as parent, and asks for PropertyChange events on the window. The
  // flush sends the window creation before any selection request names the window.
  explicit XPeer(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);
    xcb_flush(c_);
  }
  // The serve loop checks stop_ after each poll of at most 20 ms, so the join waits for about that
  // long plus any handler still running. Events left in pending_ are freed before the connection
  // closes.
  virtual ~XPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto* e : pending_) std::free(e);
    xcb_disconnect(c_);
  }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data()), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }

  // The owner is set at CurrentTime and then read back in a round trip. The result is true only if
  // this window now holds the selection, which also proves the server has processed the set
  // request.
  bool own(const std::string& selection) {
    xcb_atom_t s = atom(selection);
    xcb_set_selection_owner(c_, window_, s, XCB_CURRENT_TIME);
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, s), nullptr);
    bool mine = r && r->owner == window_;
    std::free(r);
    return mine;
  }

 protected:
  // Runs handle for each event on the peer's thread until destruction.
  void serve() {
    // The loop swaps pending_ out before handling it, because handle can call convert, and convert
    // appends to pending_ while the loop is still walking the batch.
    thread_ = std::thread([this] {
      while (!stop_) {
        // Events that came while a conversion waited go first.
        std::vector<xcb_generic_event_t*> early;
        early.swap(pending_);
        for (auto* e : early) {
          handle(*e);
          std::free(e);
        }
        xcb_generic_event_t* e = next(std::chrono::milliseconds(20));
        if (!e) continue;
        handle(*e);
        std::free(e);
      }
    });
  }
  virtual void handle(const xcb_generic_event_t&) {}

  // Returns a queued event without waiting. Otherwise it waits up to wait for the socket to become
  // readable and polls once more, so it returns null when nothing came in time.
  xcb_generic_event_t* next(std::chrono::milliseconds wait) {
    if (auto* e = xcb_poll_for_event(c_)) return e;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, int(wait.count()));
    return xcb_poll_for_event(c_);
  }

  // Passing property None tells the requestor the conversion was refused. The notify goes to the
  // requestor's window with an empty event mask and without propagation.
  void reply(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(c_, 0, req.requestor, 0, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  // Reads selection as target into our window; none on refusal or time-out.
  std::optional<std::string> convert(xcb_atom_t selection, xcb_atom_t target) {
    xcb_atom_t prop = atom("PEER_DATA");
    xcb_convert_selection(c_, window_, selection, target, prop, XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = next(std::chrono::milliseconds(20));
      if (!e) continue;
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
        pending_.push_back(e);
        continue;
      }
      auto n = *reinterpret_cast<xcb_selection_notify_event_t*>(e);
      std::free(e);
      if (n.property == XCB_ATOM_NONE) return std::nullopt;
      // Delete is set, so the property is removed once it has been read. The length limit is
      // counted in 32-bit units.
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 1, window_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
                                       nullptr);
      std::string out(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
      std::free(r);
      return out;
    }
    return std::nullopt;
  }

  xcb_connection_t* c_;
  xcb_window_t root_, window_;
  // This flag is atomic because the destructor sets it while the serve thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<xcb_generic_event_t*> pending_;
};

// Owns CLIPBOARD with fixed data per target (type = the target), or, with
// answer false, owns it and never answers.
class XOwnerPeer : public XPeer {
 public:
  XOwnerPeer(const std::string& display, std::map<std::string, std::string> data, bool answer = true)
      : XPeer(display) {
    // Each target name is interned once, so requests can be matched by atom.
    for (auto& [name, value] : data) data_[atom(name)] = value;
    owned_ = own("CLIPBOARD");
    // With answer false nothing reads the connection, so selection requests stay queued and
    // requestors wait until their own time limit.
    if (answer) serve();
  }
  bool owned() const { return owned_; }

 private:
  // TARGETS is answered with TARGETS plus every data atom, as format 32 with type ATOM. A known
  // target gets its bytes as format 8, with the target itself as the type. Any other target is
  // refused with None.
  void handle(const xcb_generic_event_t& e) override {
    if ((e.response_type & 0x7f) != XCB_SELECTION_REQUEST) return;
    auto& req = reinterpret_cast<const xcb_selection_request_event_t&>(e);
    if (req.target == atom("TARGETS")) {
      std::vector<xcb_atom_t> atoms = {atom("TARGETS")};
      for (auto& [a, v] : data_) atoms.push_back(a);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, XCB_ATOM_ATOM, 32,
                          uint32_t(atoms.size()), atoms.data());
      reply(req, req.property);
      return;
    }
    auto it = data_.find(req.target);
    if (it == data_.end()) return reply(req, XCB_ATOM_NONE);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, req.target, 8,
                        uint32_t(it->second.size()), it->second.data());
    reply(req, req.property);
  }
  std::map<xcb_atom_t, std::string> data_;
  bool owned_ = false;
};

// A clipboard manager after the freedesktop.org convention: owns
// CLIPBOARD_MANAGER; on SAVE_TARGETS copies the listed targets of CLIPBOARD,
// takes CLIPBOARD itself and serves the copies, then confirms.
class XManagerPeer : public XPeer {
 public:
  explicit XManagerPeer(const std::string& display) : XPeer(display) {
    owned_ = own("CLIPBOARD_MANAGER");
    serve();
  }
  bool owned() const { return owned_; }
  int saveRequests() const { return saves_.load(); }

 private:
  void handle(const xcb_generic_event_t& e) override {
    if ((e.response_type & 0x7f) != XCB_SELECTION_REQUEST) return;
    auto req = reinterpret_cast<const xcb_selection_request_event_t&>(e);
    // SAVE_TARGETS is handled before the lock is taken, because save can block for up to 2 seconds
    // per target while it converts.
    if (req.target == atom("SAVE_TARGETS")) return save(req);
    std::lock_guard g(mu_);
    if (req.target == atom("TARGETS")) {
      std::vector<xcb_atom_t> atoms = {atom("TARGETS")};
      for (auto& [a, v] : saved_) atoms.push_back(a);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, XCB_ATOM_ATOM, 32,
                          uint32_t(atoms.size()), atoms.data());
      return reply(req, req.property);
    }
    auto it = saved_.find(req.target);
    if (it == saved_.end()) return reply(req, XCB_ATOM_NONE);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, req.target, 8,
                        uint32_t(it->second.size()), it->second.data());
    reply(req, req.property);
  }

  // Reads at most 1024 atoms. The value length is in bytes, so 12 bytes give 3 atoms. Any target
  // whose conversion fails or times out is left out of the copies. The confirmation goes back on
  // req.property, which is None when the requestor named no list.
  void save(const xcb_selection_request_event_t& req) {
    ++saves_;
    std::vector<xcb_atom_t> wanted;
    if (req.property != XCB_ATOM_NONE) {
      auto* r = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, req.requestor, req.property, XCB_ATOM_ATOM, 0, 1024), nullptr);
      if (r && r->format == 32) {
        auto* a = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
        wanted.assign(a, a + xcb_get_property_value_length(r) / 4);
      }
      std::free(r);
    }
    std::map<xcb_atom_t, std::string> copies;
    for (xcb_atom_t t : wanted)
      if (auto data = convert(atom("CLIPBOARD"), t)) copies[t] = *data;
    {
      std::lock_guard g(mu_);
      saved_ = copies;
    }
    own("CLIPBOARD");
    reply(req, req.property);
  }

  std::mutex mu_;
  std::map<xcb_atom_t, std::string> saved_;
  // Counts every SAVE_TARGETS request, including those whose copies came out empty.
  std::atomic<int> saves_{0};
  bool owned_ = false;
};

}  // namespace tandemly::testing
