#include "clipboard/x11_selection_owner_x11.h"

#include <algorithm>
#include <cstring>

namespace tandemly {

namespace {
// A requestor that takes no INCR piece for this long is given up.
constexpr auto kIncrStall = std::chrono::seconds(10);
// MULTIPLE lists are pairs of atoms; none of ours needs more.
constexpr size_t kMaxMultipleBytes = 64 * 1024;
}  // namespace

X11SelectionOwner::X11SelectionOwner(std::shared_ptr<X11Connection> x, X11EventLoop& loop,
                                     X11PromiseRenderer& renderer, std::chrono::milliseconds timeout)
    : x_(std::move(x)),
      loop_(loop),
      renderer_(renderer),
      timeout_(timeout),
      incr_(x_, loop, std::chrono::duration_cast<std::chrono::milliseconds>(kIncrStall)) {
  clipboard_ = x_->Atom("CLIPBOARD");
  targets_ = x_->Atom("TARGETS");
  timestamp_ = x_->Atom("TIMESTAMP");
  multiple_ = x_->Atom("MULTIPLE");
  saveTargets_ = x_->Atom("SAVE_TARGETS");
  timeProperty_ = x_->Atom("TANDEMLY_TIME");
  window_ = x_->CreateWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
  token_ = loop_.Subscribe(window_, [this](const xcb_generic_event_t& e) { onEvent(e); });
}

X11SelectionOwner::~X11SelectionOwner() {
  loop_.Unsubscribe(token_);
  x_->DestroyWindow(window_);  // gives up the selection too
}

std::shared_ptr<X11Offer> X11SelectionOwner::Current() const {
  std::lock_guard g(mu_);
  return current_;
}

// ICCCM section 2.1: ownership is taken with the time of a real event, and
// we get one by touching a property of our own window.
Result<xcb_timestamp_t> X11SelectionOwner::serverTime() {
  uint64_t seen;
  {
    std::lock_guard g(mu_);
    seen = timesSeen_;
  }
  xcb_change_property(x_->get(), XCB_PROP_MODE_APPEND, window_, timeProperty_, XCB_ATOM_STRING, 8, 0, nullptr);
  x_->Flush();
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout_, [&] { return timesSeen_ > seen || x_->Broken(); }) || x_->Broken()) {
    if (x_->Broken()) return fail("x11: the connection to the X server is closed");
    return fail(Error("x11: the X server does not answer", std::make_error_code(std::errc::timed_out)));
  }
  return lastTime_;
}

xcb_window_t X11SelectionOwner::ownerOf(xcb_atom_t selection) {
  XReply<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(x_->get(), xcb_get_selection_owner(x_->get(), selection), nullptr));
  return reply ? reply->owner : XCB_NONE;
}

Status X11SelectionOwner::Own(std::shared_ptr<X11Offer> offer) {
  auto time = serverTime();
  if (!time) return failWrap("take the clipboard", time.error());
  {
    // Offers are in place before requests can come; of two writes racing,
    // the later timestamp wins here as it does in the server.
    std::lock_guard g(mu_);
    if (*time >= ownTime_) {
      current_ = offer;
      ownTime_ = *time;
    }
  }
  xcb_set_selection_owner(x_->get(), window_, clipboard_, *time);
  if (ownerOf(clipboard_) != window_) {
    std::lock_guard g(mu_);
    if (current_ == offer) current_.reset();
    return fail("x11: another program holds the clipboard");
  }
  return {};
}

void X11SelectionOwner::onEvent(const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
      auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (e.atom != timeProperty_) return;
      {
        std::lock_guard g(mu_);
        ++timesSeen_;
        lastTime_ = e.time;
      }
      cv_.notify_all();
      return;
    }
    case XCB_SELECTION_CLEAR: {
      auto& e = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      if (e.selection != clipboard_) return;
      // A clear queued before our own later take-over must not drop the new offer.
      if (ownerOf(clipboard_) == window_) return;
      std::lock_guard g(mu_);
      current_.reset();
      return;
    }
    case XCB_SELECTION_NOTIFY: {
      auto& e = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
      if (e.target != saveTargets_) return;
      {
        std::lock_guard g(mu_);
        saved_ = true;
      }
      cv_.notify_all();
      return;
    }
    case XCB_SELECTION_REQUEST: {
      auto& e = reinterpret_cast<const xcb_selection_request_event_t&>(event);
      Request req{e.requestor, e.selection, e.target, e.property, e.time};
      // The server already refused requests older than our ownership, so
      // no time check here (it would also trip over the clock's wrap-around).
      std::shared_ptr<X11Offer> offer = Current();
      if (!offer || e.selection != clipboard_) {
        notify(req, XCB_ATOM_NONE);
        return;
      }
      answer(req, std::move(offer), true);
      return;
    }
    default:
      return;
  }
}

void X11SelectionOwner::answer(const Request& req, std::shared_ptr<X11Offer> offer, bool mayRender) {
  if (req.target == multiple_) {
    answerMultiple(req, offer, mayRender);
    return;
  }
  // Obsolete clients leave the property out; the target names it then.
  xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
  switch (put(*offer, req.requestor, req.target, property, mayRender)) {
    case Put::Done:
      notify(req, property);
      break;
    case Put::Refused:
      notify(req, XCB_ATOM_NONE);
      break;
    case Put::NeedsRender:
      render(req, std::move(offer), {req.target});
      break;
  }
}

// ICCCM section 2.6.2: the property holds (target, property) pairs; each
// that fails gets None as its property, and the list is written back.
void X11SelectionOwner::answerMultiple(const Request& req, const std::shared_ptr<X11Offer>& offer, bool mayRender) {
  if (req.property == XCB_ATOM_NONE) {
    notify(req, XCB_ATOM_NONE);
    return;
  }
  auto list = x_->GetProperty(req.requestor, req.property, false, kMaxMultipleBytes);
  if (!list || list->format != 32 || list->bytes.size() % 8 != 0) {
    notify(req, XCB_ATOM_NONE);
    return;
  }
  std::vector<xcb_atom_t> pairs(list->bytes.size() / 4);
  std::memcpy(pairs.data(), list->bytes.data(), list->bytes.size());
  if (mayRender) {
    std::vector<xcb_atom_t> pending;
    for (size_t i = 0; i < pairs.size(); i += 2)
      if (offer->NeedsRender(pairs[i])) pending.push_back(pairs[i]);
    if (!pending.empty()) {
      render(req, offer, std::move(pending));
      return;
    }
  }
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (pairs[i + 1] == XCB_ATOM_NONE || pairs[i] == multiple_ ||
        put(*offer, req.requestor, pairs[i], pairs[i + 1], false) != Put::Done)
      pairs[i + 1] = XCB_ATOM_NONE;
  }
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, req.requestor, req.property, list->type, 32,
                      uint32_t(pairs.size()), pairs.data());
  notify(req, req.property);
}

X11SelectionOwner::Put X11SelectionOwner::put(X11Offer& offer, xcb_window_t requestor, xcb_atom_t target,
                                              xcb_atom_t property, bool mayRender) {
  if (target == targets_) {
    std::vector<xcb_atom_t> atoms = offer.Targets();
    atoms.insert(atoms.end(), {targets_, timestamp_, multiple_});
    xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        uint32_t(atoms.size()), atoms.data());
    return Put::Done;
  }
  if (target == timestamp_) {
    xcb_timestamp_t time;
    {
      std::lock_guard g(mu_);
      time = ownTime_;
    }
    xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
    return Put::Done;
  }
  const X11Offer::Target* t = offer.Find(target);
  if (!t) return Put::Refused;
  if (offer.NeedsRender(target)) return mayRender ? Put::NeedsRender : Put::Refused;
  auto data = offer.Data(target);
  if (!data) return Put::Refused;
  writeProperty(requestor, property, t->type, t->format, std::move(*data));
  return Put::Done;
}

void X11SelectionOwner::writeProperty(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                                      std::shared_ptr<const Bytes> data) {
  if (data->size() > x_->MaxChunk()) {
    incr_.Start(requestor, property, type, format, std::move(data));
    return;
  }
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, requestor, property, type, format,
                      uint32_t(data->size() / (format / 8)), data->data());
}

void X11SelectionOwner::notify(const Request& req, xcb_atom_t property) {
  xcb_selection_notify_event_t e;
  std::memset(&e, 0, sizeof e);
  e.response_type = XCB_SELECTION_NOTIFY;
  e.time = req.time;
  e.requestor = req.requestor;
  e.selection = req.selection;
  e.target = req.target;
  e.property = property;
  xcb_send_event(x_->get(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  x_->Flush();
}

// The requestor waits while the files are fetched; the answer comes from the
// loop thread once the renderer is done, with the same offer, even if the
// clipboard changed meanwhile: the paste was asked of it.
void X11SelectionOwner::render(const Request& req, std::shared_ptr<X11Offer> offer, std::vector<xcb_atom_t> targets) {
  renderer_.Render(offer, std::move(targets), req.requestor, [this, req, offer](Status) {
    loop_.Post([this, req, offer] { answer(req, offer, false); });
  });
}

bool X11SelectionOwner::HandOver(std::chrono::milliseconds timeout) {
  auto offer = Current();
  if (!offer || !offer->Savable()) return false;
  if (ownerOf(x_->Atom("CLIPBOARD_MANAGER")) == XCB_NONE) return false;
  // The manager copies what the property lists: the data we hold, not the
  // forms we would only derive from it on request.
  std::vector<xcb_atom_t> save;
  for (xcb_atom_t t : offer->Targets())
    if (!offer->Find(t)->make) save.push_back(t);
  xcb_atom_t property = x_->Atom("TANDEMLY_SAVE_TARGETS");
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, window_, property, XCB_ATOM_ATOM, 32, uint32_t(save.size()),
                      save.data());
  auto time = serverTime();
  {
    std::lock_guard g(mu_);
    saved_ = false;
  }
  xcb_convert_selection(x_->get(), window_, x_->Atom("CLIPBOARD_MANAGER"), saveTargets_, property,
                        time ? *time : XCB_CURRENT_TIME);
  x_->Flush();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return saved_; });
}

}  // namespace tandemly
