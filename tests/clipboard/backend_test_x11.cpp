// The X11 backend against a real X server (Xvfb) and independent clients
// (xclip, xsel, and small X clients for what the tools cannot do).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "backend_contract.h"
#include "clipboard/system_backend.h"
#include "clipboard/x11_formats_x11.h"
#include "clipboard/x11_selection_reader_x11.h"
#include "image/bmp.h"
#include "support/temp_dir.h"
#include "test_pictures.h"
#include "x11_fixture.h"
#include "x11_peers.h"

namespace tandemly::testing {

namespace {

// Lines of a paste, without their line ends.
std::vector<std::string> splitLines(const std::string& text) {
  // Splits on LF only and keeps empty lines in the middle. "A\n\nB" gives {"A", "", "B"}, a final
  // "\n" adds no empty entry, and empty text gives an empty vector.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Copies the bytes unchanged, with no decoding.
std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds numbered Cyrillic lines until size is reached, then cuts them to size. A string of
// exactly size bytes is not guaranteed.
std::string bigText(size_t size) {
  std::string s;
  s.reserve(size);
  while (s.size() < size) s += "строка " + std::to_string(s.size()) + "\n";
  s.resize(size);
  while (!s.empty() && (uint8_t(s.back()) & 0x80)) s.pop_back();  // no character cut in two
  return s;
}

}  // namespace

// The backend suite every backend passes, with xclip as the other programs.
struct X11Harness {
  // Without an X server, skip holds the reason. The contract's SetUp skips on it before Init, and
  // backend still points at an object that reports the error.
  X11Harness() {
    auto x = Xvfb::Start();
    if (!x) {
      skip = "no X server for the X11 clipboard tests: " + x.error().text();
      backend = std::make_shared<UnavailableBackend>(Error(skip));
      return;
    }
    xvfb = std::move(*x);
    backend = std::make_shared<X11Backend>(x11Options(xvfb->display()));
  }
  // Releases the backend first in the destructor body, before the concealed owner and the X server
  // members are destroyed.
  ~X11Harness() { backend.reset(); }

  std::string SkipReason() { return skip; }
  void CopyText(std::string text) { ASSERT_TRUE(xclipCopy(xvfb->display(), text)); }
  void CopyPicture(const Picture& picture) { ASSERT_TRUE(xclipCopy(xvfb->display(), asString(pngOf(picture)), "image/png")); }
  void CopyFiles(std::vector<std::string> paths) {
    ASSERT_TRUE(xclipCopy(xvfb->display(), formatGnomeCopiedFiles(paths), "x-special/gnome-copied-files"));
  }
  // The peer owns CLIPBOARD with UTF8_STRING and the password-manager hint. It is kept in a member
  // so it goes on owning while the test reads, and a second call replaces the previous owner.
  void CopyConcealedText(std::string text) {
    concealed = std::make_unique<XOwnerPeer>(
        xvfb->display(), std::map<std::string, std::string>{{"UTF8_STRING", text}, {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_TRUE(concealed->owned());
  }
  Result<std::vector<std::string>> PasteFiles() {
    auto list = xclipPaste(xvfb->display(), "text/uri-list");
    if (!list) return fail("nothing pasted");
    // xclip answers any target with its one text: a list without a file
    // pasted no files.
    auto files = parseUriList(*list, 1000);
    if (files.empty()) return fail("no files pasted");
    return files;
  }
  Result<Picture> PastePicture() {
    auto png = xclipPaste(xvfb->display(), "image/png");
    if (!png) return fail("nothing pasted");
    return decodePNG(asBytes(*png));
  }
  std::string Requester() { return "xclip"; }
  // This waits on the real backend's sequence, because xclip's copy reaches the backend only
  // later.
  void AwaitChange(uint32_t since) { EXPECT_TRUE(awaitSequence(*backend, since)); }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<XOwnerPeer> concealed;
  std::shared_ptr<ClipboardBackend> backend;
  std::string skip;
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, BackendContract, ::testing::Types<X11Harness>);

using X11Backend_ = X11Test;

TEST_F(X11Backend_, TextBothWaysWithXclipAndXsel) {
  const std::string text = "Съешь же ещё этих мягких булок\nline two";
  ASSERT_TRUE(backend().WriteText(text));
  EXPECT_EQ(xclipPaste(display()), text);
  EXPECT_EQ(xclipPaste(display(), "text/plain;charset=utf-8"), text);
  EXPECT_EQ(runPeer(display(), {"xsel", "--clipboard", "--output"}).out, text);

  // Latin-1 readers get one '?' per character Latin-1 lacks.
  ASSERT_TRUE(backend().WriteText("café Ж😀"));
  // é becomes the Latin-1 byte 0xE9, and Ж and the emoji each become a single '?'.
  EXPECT_EQ(xclipPaste(display(), "STRING"), "caf\xE9 ??");

  foreignCopy([&] { return xclipCopy(display(), "из xclip"); });
  EXPECT_EQ(backend().ReadText(), "из xclip");
  foreignCopy([&] { return runPeer(display(), {"xsel", "--clipboard", "--input"}, "из xsel", false).exitCode == 0; });
  EXPECT_EQ(backend().ReadText(), "из xsel");
  // A program that offers only STRING is read as Latin-1.
  foreignCopy([&] { return xclipCopy(display(), "caf\xE9", "STRING"); });
  EXPECT_EQ(backend().ReadText(), "café");
}

// 5 MB is far above the core request size, so both sides go in INCR pieces.
TEST_F(X11Backend_, LargeTextGoesInPiecesBothWays) {
  const std::string ours = bigText(5'000'000);
  ASSERT_TRUE(backend().WriteText(ours));
  auto pasted = xclipPaste(display());
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(*pasted == ours) << "pasted " << pasted->size() << " bytes of " << ours.size();

  // A second program reading us sees the pieces.
  auto x = X11Connection::Open(display());
  ASSERT_TRUE(x) << x.error().text();
  X11EventLoop loop(*x);
  loop.Start();
  // The reader runs on its own connection and event loop. The loop is started before Convert so
  // the reply events are delivered. The reader has a 2 s timeout and a cap of 64 << 20 =
  // 67,108,864 bytes, which is well above the 5 MB sent.
  X11SelectionReader reader(*x, loop, std::chrono::seconds(2), size_t(64) << 20);
  auto data = reader.Convert((*x)->Atom("CLIPBOARD"), (*x)->Atom("UTF8_STRING"));
  ASSERT_TRUE(data) << data.error().text();
  // incremental is true only when the owner answered with INCR pieces, which shows that our
  // backend split its reply.
  EXPECT_TRUE(data->incremental);
  EXPECT_TRUE(asString(data->bytes) == ours);

  const std::string theirs = bigText(5'000'001);
  foreignCopy([&] { return xclipCopy(display(), theirs); });
  auto read = backend().ReadText();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(*read == theirs) << "read " << read->size() << " bytes of " << theirs.size();
  // The same reader converts again after xclip took over, so this INCR check applies to xclip as
  // the owner.
  data = reader.Convert((*x)->Atom("CLIPBOARD"), (*x)->Atom("UTF8_STRING"));
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_TRUE(data->incremental);
}

TEST_F(X11Backend_, PicturesBothWaysAndOtherFormatsConverted) {
  Picture ours = testPicture(40, 30);
  ASSERT_TRUE(backend().WritePicture(ours));
  auto png = xclipPaste(display(), "image/png");
  ASSERT_TRUE(png);
  auto back = decodePNG(asBytes(*png));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pixels, ours.pixels);
  auto bmp = xclipPaste(display(), "image/bmp");
  ASSERT_TRUE(bmp);
  back = decodeBMP(asBytes(*bmp));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pixels, ours.pixels);

  Picture theirs = testPicture(21, 13, 3);
  foreignCopy([&] { return xclipCopy(display(), asString(pngOf(theirs)), "image/png"); });
  auto read = backend().ReadImagePNG();
  ASSERT_TRUE(read) << read.error().text();
  // The bytes are equal to pngOf(theirs), which shows that a foreign PNG is not decoded and
  // encoded again.
  EXPECT_EQ(*read, pngOf(theirs));  // passed on as the program gave it

  // Only a BMP on offer: converted to PNG.
  Picture bmpOnly = testPicture(17, 9, 5);
  // encodeBMP returns a Result, and it is dereferenced because the test picture is expected to
  // encode.
  foreignCopy([&] { return xclipCopy(display(), asString(*encodeBMP(bmpOnly)), "image/bmp"); });
  read = backend().ReadImagePNG();
  ASSERT_TRUE(read) << read.error().text();
  back = decodePNG(*read);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, bmpOnly.pixels);

  // Data that claims to be a PNG and is not is refused, not passed on.
  foreignCopy([&] { return xclipCopy(display(), "not a picture", "image/png"); });
  EXPECT_FALSE(backend().ReadImagePNG());
}

TEST_F(X11Backend_, AnswersTargetsTimestampAndMultiple) {
  ASSERT_TRUE(backend().WriteText("многое"));
  auto targets = xclipPaste(display(), "TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_THAT(splitLines(*targets), ::testing::IsSupersetOf({"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING",
                                                              "text/plain;charset=utf-8", "STRING"}));

  // MULTIPLE: two targets in one request; the one not offered comes back as None.
  struct Requestor : XPeer {
    using XPeer::XPeer;
    std::vector<xcb_atom_t> pairs;
    std::optional<std::string> first, timestamp;
    // The request goes into a property on its own window as an ATOM_PAIR list of three
    // target/property pairs. The owner answers a MULTIPLE conversion by rewriting that list, and
    // it sets to None the property of any pair it could not convert.
    bool ask() {
      xcb_atom_t p1 = atom("P1"), p2 = atom("P2"), p3 = atom("P3"), list = atom("PAIRS");
      std::vector<xcb_atom_t> request = {atom("UTF8_STRING"), p1, atom("image/png"), p2, atom("TIMESTAMP"), p3};
      // The count 6 is in 32-bit items, which makes three atom pairs.
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, list, atom("ATOM_PAIR"), 32, 6, request.data());
      auto got = convertTo(atom("MULTIPLE"), list);
      if (!got) return false;
      pairs.assign(reinterpret_cast<const xcb_atom_t*>(got->data()),
                   reinterpret_cast<const xcb_atom_t*>(got->data() + got->size()));
      first = readProperty(p1);
      timestamp = readProperty(p3);
      return true;
    }
    std::optional<std::string> convertTo(xcb_atom_t target, xcb_atom_t property) {
      xcb_convert_selection(c_, window_, atom("CLIPBOARD"), target, property, XCB_CURRENT_TIME);
      xcb_flush(c_);
      for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
           std::chrono::steady_clock::now() < deadline;) {
        xcb_generic_event_t* e = next(std::chrono::milliseconds(20));
        if (!e) continue;
        // Masking with 0x7f clears the sent-event bit, so a SelectionNotify that the owner sends
        // with SendEvent is still recognised. Events of every other kind are freed and skipped
        // until the deadline.
        bool done = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        xcb_atom_t prop = done ? reinterpret_cast<xcb_selection_notify_event_t*>(e)->property : xcb_atom_t(XCB_ATOM_NONE);
        std::free(e);
        if (done) return prop == XCB_ATOM_NONE ? std::nullopt : readProperty(property);
      }
      return std::nullopt;
    }
    std::optional<std::string> readProperty(xcb_atom_t p) {
      // The length is counted in 32-bit units, so up to 4096 bytes are read, which is enough for
      // these small answers. The delete flag is 0, so the property stays.
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, window_, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
      if (!r || r->type == XCB_ATOM_NONE) {
        std::free(r);
        return std::nullopt;
      }
      std::string out(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
      std::free(r);
      return out;
    }
  } requestor(display());
  ASSERT_TRUE(requestor.ask());
  ASSERT_EQ(requestor.pairs.size(), 6u);
  EXPECT_EQ(requestor.pairs[1], requestor.atom("P1"));
  // The pair for image/png is None because only text was written.
  EXPECT_EQ(requestor.pairs[3], xcb_atom_t(XCB_ATOM_NONE));
  EXPECT_EQ(requestor.pairs[5], requestor.atom("P3"));
  EXPECT_EQ(requestor.first, "многое");
  ASSERT_TRUE(requestor.timestamp);
  // TIMESTAMP is a single 32-bit value, so it is four bytes.
  EXPECT_EQ(requestor.timestamp->size(), 4u);
}

TEST_F(X11Backend_, FileListsKeepOnlyLocalFiles) {
  struct Case {
    const char* name;
    const char* target;
    std::string offer;
    std::vector<std::string> files;
  } cases[] = {
      {"uri_list_mixed", "text/uri-list",
       "# a comment\r\nfile:///tmp/a%20b/%D1%84%D0%B0%D0%B9%D0%BB.txt\r\nhttps://example.org/x\r\n"
       "file://localhost/srv/c%25d\r\nfile://elsewhere/e\r\n",
       {"/tmp/a b/файл.txt", "/srv/c%d"}},
      {"gnome_cut", "x-special/gnome-copied-files", "cut\nfile:///home/u/%E2%82%AC.pdf\nfile:///x", {"/home/u/€.pdf", "/x"}},
      {"only_links", "text/uri-list", "https://example.org/\r\nmailto:a@b\r\n", {}},
  };
  // Lines starting with '#', non-file schemes and file URIs with a foreign host are dropped, and
  // localhost counts as local. Percent escapes are decoded, so %25 becomes '%', and the leading
  // "cut" line of the GNOME format is the operation, not a path.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    foreignCopy([&] { return xclipCopy(display(), c.offer, c.target); });
    EXPECT_EQ(backend().ReadFiles(), c.files);
  }
}

TEST_F(X11Backend_, PromiseIsRenderedOnPasteOnce) {
  std::atomic<int> fetches{0};
  std::string requester;
  std::vector<FilePromise> promises = {
      {"отчёт 1.pdf", false, [&](const std::string& who) {
         ++fetches;
         requester = who;
         return std::string("/tmp/Tandemly/отчёт 1.pdf");
       }},
      {"b#c.txt", false, [&](const std::string&) { return std::string("/tmp/Tandemly/b#c.txt"); }},
  };
  int marks = 0;
  // The mark callback runs once when the promise is put and again on each of our own later writes,
  // including renders.
  ASSERT_TRUE(backend().PutFilePromise(promises, [&] { ++marks; }));
  auto targets = xclipPaste(display(), "TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_THAT(splitLines(*targets), ::testing::IsSupersetOf({"text/uri-list", "x-special/gnome-copied-files",
                                                              "x-kde-passwordManagerHint"}));
  // Neither promise is marked as a picture, so no image/png target is offered.
  EXPECT_THAT(splitLines(*targets), ::testing::Not(::testing::Contains("image/png")));
  EXPECT_EQ(fetches.load(), 0);

  // Each path is percent-encoded and each line ends in CRLF. The bytes of "отчёт" and the space
  // (%20) are escaped, and "b#c.txt" becomes "b%23c.txt".
  EXPECT_EQ(xclipPaste(display(), "text/uri-list"),
            "file:///tmp/Tandemly/%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf\r\nfile:///tmp/Tandemly/b%23c.txt\r\n");
  // Only the first promise counts fetches, so 1 means it was rendered once, and it was rendered
  // for xclip.
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(requester, "xclip");
  // The GNOME form starts with a "copy" line, separates lines with LF only, and has no trailing
  // newline.
  EXPECT_EQ(xclipPaste(display(), "x-special/gnome-copied-files"),
            "copy\nfile:///tmp/Tandemly/%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf\nfile:///tmp/Tandemly/b%23c.txt");
  EXPECT_EQ(fetches.load(), 1);  // the files are here already
  EXPECT_EQ(xclipPaste(display(), "x-kde-passwordManagerHint"), "secret");
  EXPECT_GE(marks, 2);
}

// A paste waits for the download; meanwhile other programs still get answers.
TEST_F(X11Backend_, PromiseFetchDoesNotBlockOtherRequests) {
  std::promise<void> release;
  // The shared future is copied into the fetch, so the wait uses its own handle while the test
  // thread releases it.
  std::shared_future<void> released = release.get_future().share();
  std::vector<FilePromise> promises = {{"big.iso", false, [released](const std::string&) -> Result<std::string> {
                                          released.wait();
                                          return std::string("/tmp/big.iso");
                                        }}};
  ASSERT_TRUE(backend().PutFilePromise(promises, [] {}));
  auto paste = std::async(std::launch::async, [&] { return xclipPaste(display(), "text/uri-list"); });
  // The 200 ms sleep relies on timing: it gives the paste time to reach the blocked fetch before
  // TARGETS is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the paste is waiting now
  EXPECT_TRUE(xclipPaste(display(), "TARGETS", std::chrono::seconds(5))) << "blocked by the fetch";
  // The paste is still pending at this point, so the TARGETS answer above did not come from a
  // finished fetch.
  EXPECT_EQ(paste.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(paste.get(), "file:///tmp/big.iso\r\n");
}

TEST_F(X11Backend_, DeadOwnerCostsOneTimeoutPerChange) {
  std::unique_ptr<XOwnerPeer> hung;
  foreignCopy([&] {
    // The peer is built with no targets and false, and the rest of the test expects every read
    // from it to fail.
    hung = std::make_unique<XOwnerPeer>(display(), std::map<std::string, std::string>{}, false);
    return hung->owned();
  });
  auto start = std::chrono::steady_clock::now();
  auto text = backend().ReadText();
  auto first = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(text);
  // A single failed read must give up in well under 3 s.
  EXPECT_LT(first, std::chrono::seconds(3)) << "the read did not give up";
  // The rest of the poll learns from the first time-out: the three reads
  // together take less than one more time-out (500 ms here).
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend().ConcealmentLevel(), Concealment::None);
  EXPECT_TRUE(backend().ReadFiles().empty());
  EXPECT_FALSE(backend().ReadImagePNG());
  // Three more reads of the same clipboard take under 500 ms in total, which shows they did not
  // each wait for their own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  // A new owner clears what was learned from the dead one, and reading works again.
  foreignCopy([&] { return xclipCopy(display(), "alive again"); });
  EXPECT_EQ(backend().ReadText(), "alive again");
}

TEST_F(X11Backend_, ClipboardManagerKeepsOrdinaryContentAfterExit) {
  XManagerPeer manager(display());
  ASSERT_TRUE(manager.owned());
  ASSERT_TRUE(backend().WriteText("пришло с телефона"));
  // Destroying the backend stands in for the program exiting. The manager must get exactly one
  // save request, and it keeps serving the text after that.
  backend_.reset();
  EXPECT_EQ(manager.saveRequests(), 1);
  EXPECT_EQ(xclipPaste(display()), "пришло с телефона");
}

TEST_F(X11Backend_, PromisesAreNotHandedOver) {
  XManagerPeer manager(display());
  ASSERT_TRUE(manager.owned());
  int fetches = 0;
  std::vector<FilePromise> promises = {{"a.txt", false, [&](const std::string&) {
                                          ++fetches;
                                          return std::string("/tmp/a.txt");
                                        }}};
  ASSERT_TRUE(backend().PutFilePromise(promises, [] {}));
  backend_.reset();
  // A promise is not handed to the manager, so no save request and no fetch happen. After that, a
  // paste of the file list gets nothing within 2 s.
  EXPECT_EQ(manager.saveRequests(), 0);
  EXPECT_EQ(fetches, 0);
  EXPECT_FALSE(xclipPaste(display(), "text/uri-list", std::chrono::seconds(2)));
}

// The X session ends while the program runs: clear errors, no hang.
TEST_F(X11Backend_, LostServerGivesErrors) {
  ASSERT_TRUE(backend().WriteText("before"));
  // Destroying the X server while the backend still holds a connection to it.
  xvfb_.reset();
  auto start = std::chrono::steady_clock::now();
  auto written = backend().WriteText("after");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text(), ::testing::HasSubstr("connection to the X server is closed"));
  EXPECT_FALSE(backend().ReadImagePNG());
  backend_.reset();
  // The write, the read and the backend's destruction together must finish within 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "hung on the lost server";
}

TEST_F(X11Backend_, SystemBackendNeedsADisplay) {
  {
    // ScopedEnv restores DISPLAY when the block ends, so the second half runs with the fixture's
    // display.
    ScopedEnv unset("DISPLAY", nullptr);
    auto b = newSystemClipboardBackend();
    auto st = b->Init();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "x11: no display (DISPLAY is not set)");
  }
  ScopedEnv set("DISPLAY", display().c_str());
  auto b = newSystemClipboardBackend();
  ASSERT_NE(dynamic_cast<X11Backend*>(b.get()), nullptr);
  auto st = b->Init();
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace tandemly::testing
