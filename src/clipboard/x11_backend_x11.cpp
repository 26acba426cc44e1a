/*
 * Implements the clipboard backend on X11. Init connects, interns atoms, builds the event loop,
 * promise renderer, selection owner and reader, and subscribes to XFixes owner changes. Reads
 * first get targets(), which is cached per sequence number, and then pick an offered format
 * through read(). read() serves data from our own offer while we hold the clipboard and otherwise
 * converts it through the reader. Writes build an X11Offer and pass it to own(). parts() stays
 * null until Init has finished, so every call before that fails or returns nothing.
 */
#include "clipboard/x11_backend_x11.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "clipboard/x11_formats_x11.h"
#include "image/decode.h"
#include "image/png_codec.h"

namespace tandemly {

// Everything Init builds, kept and released together; the loop, renderer, owner and reader each
// share the connection in x.
struct X11Backend::Parts {
  std::shared_ptr<X11Connection> x;
  std::unique_ptr<X11EventLoop> loop;
  std::unique_ptr<X11PromiseRenderer> renderer;
  std::unique_ptr<X11SelectionOwner> owner;
  std::unique_ptr<X11SelectionReader> reader;
  // Atoms used on every read and write.
  xcb_atom_t clipboard, targets, utf8, textPlainUtf8, textPlainUtf8Upper, string, text, png, bmp, xbmp, jpeg,
      uriList, gnomeFiles, passwordHint;
};

X11Backend::X11Backend() : X11Backend(Options{}) {}
X11Backend::X11Backend(Options options) : options_(std::move(options)) {}

// Holding initMu_ keeps destruction from overlapping Init. Hand-over is tried only while the loop
// runs, since requests are answered on the event thread.
X11Backend::~X11Backend() {
  std::lock_guard g(initMu_);
  if (!parts_) return;
  Parts& p = *parts_;
  if (p.loop->Running() && p.owner->HandOver(options_.handOverTimeout) && options_.log)
    options_.log->info("clipboard handed over", {{"to", "clipboard manager"}});
  // A download still serving a paste is waited for; then nothing can post
  // work for the owner, and the loop runs what was posted before it ends.
  p.renderer->Stop();
  p.loop->Stop();
  // The owner and reader were built on the loop, so they go before it. The beat handler's raw
  // owner pointer is safe because the loop has already stopped.
  p.owner.reset();
  p.reader.reset();
  p.loop.reset();
}

// ready_ is published only after parts_ is complete, so a non-null result means every member is
// set; readers never take initMu_.
X11Backend::Parts* X11Backend::parts() { return ready_.load(); }

Status X11Backend::Init() {
  std::lock_guard g(initMu_);
  // A second Init after a successful one does nothing.
  if (parts_) return {};
  std::string display = options_.display;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return fail("x11: no display (DISPLAY is not set)");
    display = env;
  }
  auto x = X11Connection::Open(display);
  if (!x) return fail(x.error());
  auto p = std::make_unique<Parts>();
  p->x = *x;
  X11Connection& c = **x;
  p->clipboard = c.Atom("CLIPBOARD");
  p->targets = c.Atom("TARGETS");
  p->utf8 = c.Atom("UTF8_STRING");
  p->textPlainUtf8 = c.Atom("text/plain;charset=utf-8");
  // Both spellings are interned because atom names compare exactly and programs differ in the case
  // of the charset.
  p->textPlainUtf8Upper = c.Atom("text/plain;charset=UTF-8");
  p->string = XCB_ATOM_STRING;
  p->text = c.Atom("TEXT");
  p->png = c.Atom("image/png");
  p->bmp = c.Atom("image/bmp");
  p->xbmp = c.Atom("image/x-bmp");
  p->jpeg = c.Atom("image/jpeg");
  p->uriList = c.Atom("text/uri-list");
  p->gnomeFiles = c.Atom("x-special/gnome-copied-files");
  p->passwordHint = c.Atom(kPasswordHintTarget);

  p->loop = std::make_unique<X11EventLoop>(p->x);
  p->renderer = std::make_unique<X11PromiseRenderer>(p->x);
  p->owner = std::make_unique<X11SelectionOwner>(p->x, *p->loop, *p->renderer, options_.timeout);
  p->reader = std::make_unique<X11SelectionReader>(p->x, *p->loop, options_.timeout, options_.maxReadBytes);
  // The handler captures the atom and our window by value because parts_ is not set until the end
  // of Init, while events can arrive as soon as the loop starts.
  p->loop->OnSelectionNotify([this, clipboard = p->clipboard, self = p->owner->Window()](const xcb_generic_event_t& e) {
    onOwnerChange(e, clipboard, self);
  });
  X11SelectionOwner* owner = p->owner.get();
  p->loop->OnBeat([owner] { owner->Expire(); });
  p->loop->Start();

  uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
  // A checked request, so a refusal shows up here instead of as a later error event.
  auto cookie = xcb_xfixes_select_selection_input_checked(c.get(), p->owner->Window(), p->clipboard, mask);
  if (xcb_generic_error_t* err = xcb_request_check(c.get(), cookie)) {
    std::free(err);
    // On failure p is dropped and parts_ stays null, so Init can be called again.
    p->loop->Stop();
    return fail("x11: cannot watch the clipboard owner");
  }
  parts_ = std::move(p);
  ready_.store(parts_.get());
  return {};
}

void X11Backend::onOwnerChange(const xcb_generic_event_t& event, xcb_atom_t clipboard, xcb_window_t self) {
  auto& e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
  // Only the CLIPBOARD selection counts.
  if (e.selection != clipboard) return;
  // Our own take-overs were counted by the write itself.
  if (e.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && e.owner == self) return;
  seq_.fetch_add(1);
  std::lock_guard g(notifyMu_);
  if (notify_) notify_();
}

void X11Backend::SetChangeNotifier(std::function<void()> notify) {
  std::lock_guard g(notifyMu_);
  notify_ = std::move(notify);
}

uint32_t X11Backend::SequenceNumber() { return seq_.load(); }

Result<std::vector<xcb_atom_t>> X11Backend::targets() {
  Parts* p = parts();
  if (!p) return fail("x11: not initialised");
  // While we own the clipboard, the answer comes from our offer and is not cached.
  if (auto offer = p->owner->Current()) return offer->Targets();
  // seq is taken before the conversion so the cache step below can tell whether the owner changed
  // meanwhile.
  uint32_t seq = seq_.load();
  {
    std::lock_guard g(cacheMu_);
    // A cached failure is also returned, so an owner that timed out is asked only once per change.
    if (cachedTargets_ && cachedSeq_ == seq) return *cachedTargets_;
  }
  Result<std::vector<xcb_atom_t>> result = std::vector<xcb_atom_t>{};
  auto data = p->reader->Convert(p->clipboard, p->targets);
  if (data && data->format == 32) {
    // Format 32 data is a list of 4-byte atoms; any trailing partial atom is dropped by the
    // division.
    std::vector<xcb_atom_t> atoms(data->bytes.size() / 4);
    std::memcpy(atoms.data(), data->bytes.data(), atoms.size() * 4);
    result = std::move(atoms);
  } else if (!data && data.error().is(std::errc::timed_out)) {
    // A dead owner: every other read of this change fails at once.
    if (options_.log) options_.log->warn("clipboard owner does not answer", {{"err", data.error()}});
    result = fail(data.error());
  } else {
    // Old programs answer no TARGETS; they all speak text.
    result = std::vector<xcb_atom_t>{p->utf8, p->string};
  }
  std::lock_guard g(cacheMu_);
  // The result is stored only if no owner change arrived during the read; otherwise the new
  // content would be served the old list.
  if (seq_.load() == seq) {
    cachedSeq_ = seq;
    cachedTargets_ = result;
  }
  return result;
}

bool X11Backend::offered(const std::vector<xcb_atom_t>& targets, xcb_atom_t target) const {
  // XCB_ATOM_NONE, which Atom returns when interning fails, never counts as offered.
  return target != XCB_ATOM_NONE && std::find(targets.begin(), targets.end(), target) != targets.end();
}

Result<X11Data> X11Backend::read(xcb_atom_t target) {
  Parts* p = parts();
  if (!p) return fail("x11: not initialised");
  if (auto offer = p->owner->Current()) {
    const X11Offer::Target* t = offer->Find(target);
    if (!t) return fail("x11: the clipboard does not hold this format");
    // Our own promise is never fetched by reading it.
    auto data = offer->Data(target);
    if (!data) return fail(data.error());
    // Type and format come from the target as it was declared in the offer.
    return X11Data{t->type, t->format, **data, false};
  }
  return p->reader->Convert(p->clipboard, target);
}

Concealment X11Backend::ConcealmentLevel() {
  Parts* p = parts();
  auto t = targets();
  // Failing to get the targets or to read the hint counts as not concealed.
  if (!p || !t || !offered(*t, p->passwordHint)) return Concealment::None;
  auto hint = read(p->passwordHint);
  if (!hint) return Concealment::None;
  std::string value = cleanUtf8(asText(hint->bytes));
  while (!value.empty() && std::isspace((unsigned char)value.back())) value.pop_back();
  // Only the exact word, after trailing whitespace is trimmed, excludes content: "secret\n"
  // matches, "Secret" does not.
  return value == "secret" ? Concealment::Excluded : Concealment::None;
}

std::vector<std::string> X11Backend::ReadFiles() {
  Parts* p = parts();
  auto t = targets();
  if (!p || !t) return {};
  // GNOME's list is tried first; if it is missing, unreadable or parses to nothing, the URI list
  // is tried.
  if (offered(*t, p->gnomeFiles))
    if (auto d = read(p->gnomeFiles)) {
      auto files = parseGnomeCopiedFiles(asText(d->bytes), kMaxClipboardFiles);
      if (!files.empty()) return files;
    }
  if (offered(*t, p->uriList))
    if (auto d = read(p->uriList)) return parseUriList(asText(d->bytes), kMaxClipboardFiles);
  return {};
}

Result<Bytes> X11Backend::ReadImagePNG() {
  Parts* p = parts();
  auto t = targets();
  if (!p) return fail("x11: not initialised");
  if (!t) return fail(t.error());
  // Offered PNG data is passed on as it is after a signature check, without being re-encoded.
  if (offered(*t, p->png)) {
    auto d = read(p->png);
    if (!d) return fail(d.error());
    if (!looksLikePNG(d->bytes)) return fail("x11: image/png data is not a PNG");
    return std::move(d->bytes);
  }
  // Programs that offer no PNG: convert what they have.
  for (xcb_atom_t other : {p->bmp, p->xbmp, p->jpeg}) {
    if (!offered(*t, other)) continue;
    auto d = read(other);
    // A failure on the first offered fallback format ends the search; later formats are not tried.
    if (!d) return fail(d.error());
    auto picture = decodePicture(d->bytes);
    if (!picture) return fail(picture.error());
    return encodePNG(*picture);
  }
  return fail("x11: the clipboard holds no picture");
}

Result<std::string> X11Backend::ReadText() {
  Parts* p = parts();
  auto t = targets();
  if (!p) return fail("x11: not initialised");
  if (!t) return fail(t.error());
  // It starts as a failure, so that when no UTF-8 target is offered or every one fails, the STRING
  // fallback below runs.
  Result<std::string> text = fail("x11: the clipboard holds no text");
  for (xcb_atom_t utf8 : {p->utf8, p->textPlainUtf8, p->textPlainUtf8Upper}) {
    if (!offered(*t, utf8)) continue;
    // A failed read keeps its error and moves on to the next UTF-8 name.
    auto d = read(utf8);
    if (!d) {
      text = fail(d.error());
      continue;
    }
    // Some owners answer UTF8_STRING with Latin-1 STRING data.
    text = d->type == XCB_ATOM_STRING ? latin1ToUtf8(asText(d->bytes).substr(0, asText(d->bytes).find('\0')))
                                      : cleanUtf8(asText(d->bytes));
    break;
  }
  // STRING is read as Latin-1 and cut at the first NUL, like the mislabelled UTF-8 case above.
  if (!text && offered(*t, p->string)) {
    if (auto d = read(p->string)) text = latin1ToUtf8(asText(d->bytes).substr(0, asText(d->bytes).find('\0')));
  }
  // Empty text counts as a failure, so callers never get an empty string as success.
  if (text && text->empty()) return fail("x11: the clipboard text is empty");
  return text;
}

Status X11Backend::own(std::shared_ptr<X11Offer> offer) {
  Parts* p = parts();
  if (!p) return fail("x11: not initialised");
  // With the loop stopped, no request for our data could be answered, so ownership is not taken.
  if (!p->loop->Running()) return fail("x11: the connection to the X server is closed");
  if (auto st = p->owner->Own(std::move(offer)); !st) return st;
  // The sequence moves only after Own succeeds, so a failed write leaves it unchanged.
  seq_.fetch_add(1);
  return {};
}

Status X11Backend::WriteText(std::string_view text) {
  Parts* p = parts();
  if (!p) return fail("x11: not initialised");
  auto offer = std::make_shared<X11Offer>();
  Bytes utf8(text.begin(), text.end());
  offer->Add(p->utf8, p->utf8, utf8);
  offer->Add(p->textPlainUtf8, p->textPlainUtf8, utf8);
  // The same UTF-8 bytes are offered under three names; TEXT declares its type as UTF8_STRING.
  offer->Add(p->text, p->utf8, std::move(utf8));
  std::string copy(text);
  // Latin-1 is made only when a program asks for STRING; the lambda holds its own copy because the
  // view may not outlive this call.
  offer->AddLazy(p->string, XCB_ATOM_STRING, [copy] {
    std::string latin1 = utf8ToLatin1(copy);
    return Result<Bytes>(Bytes(latin1.begin(), latin1.end()));
  });
  return own(std::move(offer));
}

Status X11Backend::WritePicture(const Picture& picture) {
  Parts* p = parts();
  if (!p) return fail("x11: not initialised");
  auto png = encodePNG(picture);
  if (!png) return fail(png.error());
  auto offer = std::make_shared<X11Offer>();
  offer->Add(p->png, p->png, std::move(*png));
  // BMP only when a program asks: most never do.
  offer->AddLazy(p->bmp, p->bmp, [picture] { return encodeBMP(picture); });
  return own(std::move(offer));
}

Status X11Backend::PutFilePromise(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  Parts* p = parts();
  if (!p) return fail("x11: not initialised");
  // An empty promise list succeeds without taking the clipboard.
  if (promises.empty()) return {};
  auto offer = std::make_shared<X11Offer>();
  // Each promised target gets a function that turns the list of paths into bytes.
  offer->AddPromised(p->gnomeFiles, p->gnomeFiles, [](const std::vector<std::string>& paths) {
    std::string text = formatGnomeCopiedFiles(paths);
    return Result<Bytes>(Bytes(text.begin(), text.end()));
  });
  offer->AddPromised(p->uriList, p->uriList, [](const std::vector<std::string>& paths) {
    std::string text = formatUriList(paths);
    return Result<Bytes>(Bytes(text.begin(), text.end()));
  });
  if (offersPicture(promises))
    offer->AddPromised(p->png, p->png, [](const std::vector<std::string>& paths) -> Result<Bytes> {
      // Only the first path is read for the picture.
      auto picture = readPictureFile(paths.front());
      if (!picture) return fail(picture.error());
      return encodePNG(*picture);
    });
  // Clipboard managers skip it: a promise cannot outlive us.
  offer->Add(p->passwordHint, p->passwordHint, Bytes{'s', 'e', 'c', 'r', 'e', 't'});
  offer->SetPromises(std::move(promises), markOwnWrite);
  if (auto st = own(std::move(offer)); !st) return st;
  // This runs only after ownership was taken; a failed own returns before it.
  if (markOwnWrite) markOwnWrite();
  return {};
}

}  // namespace tandemly
