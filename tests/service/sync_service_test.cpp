/*
 * Drives SyncService through the fixture's Computer objects: settings and enabling, local and
 * remote clips, history entries, event coalescing and autostart failures. Single-computer tests
 * usually call onLocalChange and onRemoteClip directly with synchronisation off. In the
 * two-computer tests, B dials A over loopback with a shared key, each waits until it sees the
 * other as a peer, and then a copy on one FakeBackend is polled for in the other's clipboard and
 * history. Fixed sleeps after each write give the clipboard watcher time to notice a change, so
 * the tests can check that a received clip was not reported back as a new local copy.
 */
#include "service/sync_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "image/png_codec.h"
#include "service/service_fixture.h"

namespace tandemly {
namespace {

using namespace servicetest;

// With synchronisation on but no key, the service starts without an engine and shows
// kNoGroupKeyHint both in GetState and in a "state" event.
TEST(SyncService, FirstStartWithoutAGroupKeyShowsTheHint) {
  Computer a("A");
  ASSERT_TRUE(a.start());
  State s = a.service->GetState();
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.HasSecret);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error, kNoGroupKeyHint);
  EXPECT_TRUE(s.Peers.empty());
  // The window hears of it.
  EXPECT_TRUE(waitFor([&] {
    for (auto& [name, data] : a.eventsCopy())
      if (name == "state" && data["error"] == std::string(kNoGroupKeyHint)) return true;
    return false;
  }));
}

// A refused save changes nothing. An accepted one trims the name, keeps the blanks in the key,
// cleans the manual peers, writes config.json and leaves the engine running with no error.
TEST(SyncService, SettingsAreCheckedCleanedAndRestartTheEngine) {
  Computer a("A");
  ASSERT_TRUE(a.start());
  auto bad = a.service->SaveSettings({.DeviceName = "PC", .Secret = "k", .Port = 1023, .ManualPeers = {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kPortRangeError);
  EXPECT_EQ(a.service->GetSettings().DeviceName, "A");  // nothing changed

  ASSERT_TRUE(a.service->SaveSettings({.DeviceName = "  PC  ",
                                       .Secret = " group key ",
                                       .Port = a.cfg.Port,
                                       .ManualPeers = {"192.0.2.5", "", " 192.0.2.6:5000 "}}));
  Settings s = a.service->GetSettings();
  EXPECT_EQ(s.DeviceName, "PC");
  EXPECT_EQ(s.Secret, " group key ");
  EXPECT_EQ(s.ManualPeers, (std::vector<std::string>{"192.0.2.5:47823", "192.0.2.6:5000"}));
  State st = a.service->GetState();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Error, "");
  auto file = readFile(a.home / "config.json");
  ASSERT_TRUE(file);
  // The saved file puts a space after each key's colon, unlike dumpCompact's form.
  EXPECT_THAT(*file, ::testing::HasSubstr("\"deviceName\": \"PC\""));

  // Off: no engine, no error.
  ASSERT_TRUE(a.service->SetEnabled(false));
  st = a.service->GetState();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, "");
}

// The acceptor holds a port on every IPv4 address, so starting on that port fails with an error
// that begins "port N: ". Saving a free port then restarts the engine and clears the error.
TEST(SyncService, APortInUseIsShownAndAFreePortClearsIt) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
  Computer a("A", "key");
  a.cfg.Port = taken.local_endpoint().port();
  ASSERT_TRUE(a.start());
  State s = a.service->GetState();
  EXPECT_FALSE(s.Running);
  EXPECT_THAT(s.Error, ::testing::StartsWith("port " + std::to_string(a.cfg.Port) + ": "));
  ASSERT_TRUE(a.service->SaveSettings({.DeviceName = "A", .Secret = "key", .Port = freeTcpPort(), .ManualPeers = {}}));
  s = a.service->GetState();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Error, "");
}

TEST(SyncService, LocalCopiesEnterTheHistoryOnce) {
  Computer a("A", "", /*enabled=*/false);
  ASSERT_TRUE(a.start());
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& it : a.service->GetHistory()) out.push_back(it.Text);
    return out;
  };
  // Each copy is its own change: wait for it to be reported before the next.
  for (const char* t : {"A", "A", "B", "A"}) {
    size_t before = a.service->GetHistory().size();
    a.backend->CopyText(t);
    // The result is not checked: the repeated copy adds no entry, so its wait simply runs out
    // after 1.5 s.
    waitFor([&] { return a.service->GetHistory().size() > before; }, 1500ms);
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{"A", "B", "A"}));
  auto newest = a.service->GetHistory().front();
  EXPECT_TRUE(newest.Local);
  EXPECT_EQ(newest.From, "A");
  EXPECT_EQ(newest.Platform, "linux");
}

TEST(SyncService, ConcealedCopiesLeaveOneSecretEntry) {
  Computer a("A", "", false);
  ASSERT_TRUE(a.start());
  // Three concealed changes in a row leave a single entry of kind "secret".
  for (int i = 0; i < 3; ++i) a.service->onLocalChange(Change{.Concealed = true});
  auto h = a.service->GetHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Kind, "secret");
  EXPECT_EQ(h[0].Text, "Пароль не отправлен");
  EXPECT_EQ(h[0].Note, "из менеджера паролей");
}

TEST(SyncService, TooLargePictureIsNotedNotSent) {
  Computer a("A", "", false);
  ASSERT_TRUE(a.start());
  // 30,000,000 bytes is over the 20 MB limit named in the note, so the entry keeps its kind and
  // size but gets no thumbnail.
  a.service->onLocalChange(Change{.Width = 8000, .Height = 8000, .TooLarge = 30'000'000});
  auto h = a.service->GetHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Kind, "image");
  EXPECT_EQ(h[0].Note, "Не отправлено: больше 20 МБ");
  EXPECT_EQ(h[0].Size, 30'000'000);
  EXPECT_EQ(h[0].Thumb, "");
}

TEST(SyncService, RemoteClipsReachTheClipboardAndHistory) {
  Computer a("A", "", false);
  ASSERT_TRUE(a.start());
  Message m{.Type = "clip", .ID = "000000000000000000000001", .From = "bbbbbbbbbbbbbbbb", .Name = "B",
            .Platform = "windows", .Time = 42, .Text = "привет"};
  // Writes the text to the clipboard and adds an entry that keeps the message's ID, sender name
  // and time.
  a.service->onRemoteClip(m);
  EXPECT_EQ(a.backend->Current().text, "привет");
  auto h = a.service->GetHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].ID, m.ID);
  EXPECT_FALSE(h[0].Local);
  EXPECT_EQ(h[0].From, "B");
  EXPECT_EQ(h[0].Time, 42);
  // Our own write is not reported back as a local copy.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(a.service->GetHistory().size(), 1u);

  // Pictures while pictures are off change nothing.
  ASSERT_TRUE(a.service->SetSyncImages(false));
  Message pic{.Type = "clip", .ID = "000000000000000000000002", .Kind = "image", .Data = Bytes{1, 2, 3}};
  a.service->onRemoteClip(pic);
  EXPECT_EQ(a.service->GetHistory().size(), 1u);
  EXPECT_EQ(a.backend->Current().text, "привет");
}

// The sink blocks the first state event on gate, so the 100 RefreshUI calls pile up while it is
// held. A pending state signal is not raised twice, so at most one more event follows once the
// gate opens.
TEST(SyncService, StateEventsCoalesce) {
  Computer a("A", "", false);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> states{0};
  a.service->SetEventSink([&](std::string_view name, const Json&) {
    if (name != "state") return;
    ++states;
    std::lock_guard wait(gate);  // the first event waits here until released
  });
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(waitFor([&] { return states >= 1; }));
  for (int i = 0; i < 100; ++i) a.service->RefreshUI();
  hold.unlock();
  std::this_thread::sleep_for(300ms);
  // One event was being emitted, at most one more waited: 100 raises cost one.
  EXPECT_LE(states.load(), 2);
  (void)a.service->ServiceShutdown();  // before the sink's locals go
}

// Besides delivery, checks that B saved A's loopback address in its config.json as a remembered
// peer.
TEST(SyncService, TextCopiedOnOneComputerReachesTheOther) {
  Computer a("A", "shared key"), b("B", "shared key");
  b.dials(a);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(waitFor([&] { return a.service->GetState().Peers.size() == 1 && b.service->GetState().Peers.size() == 1; }));
  EXPECT_EQ(a.service->GetState().Peers[0].Name, "B");

  b.backend->CopyText("hello from B");
  ASSERT_TRUE(waitFor([&] { return a.backend->Current().text == std::optional<std::string>("hello from B"); }));
  auto h = a.service->GetHistory();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0].Text, "hello from B");
  EXPECT_EQ(h[0].From, "B");
  EXPECT_FALSE(h[0].Local);
  // A's watcher does not send it back: B's history holds it once.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(b.service->GetHistory().size(), 1u);

  // The peers were remembered with their addresses and saved.
  auto file = readFile(b.home / "config.json");
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, ::testing::HasSubstr("\"addr\": \"127.0.0.1:" + std::to_string(a.cfg.Port) + "\""));
}

// An opaque picture of one shade, as PNG.
Bytes pngOf(int width, int height, uint8_t shade) {
  // Four bytes per pixel, each set to the shade, so a 4x3 picture is 48 bytes; every fourth byte,
  // the alpha, is then set to 255 to make it opaque.
  Picture p{.width = width, .height = height, .pixels = Bytes(static_cast<size_t>(width * height) * 4, shade)};
  for (size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 255;
  // value() throws if encoding fails, which fails the test.
  return encodePNG(p).value();
}

// Pictures are compared by their decoded pixels, since the receiving side may re-encode the PNG. A
// missing or undecodable PNG gives empty bytes.
Bytes pixelsOf(const std::optional<Bytes>& png) {
  if (!png) return {};
  auto p = decodePNG(*png);
  return p ? p->pixels : Bytes{};
}

// Sends one picture from A to B, then another from B to A. Each is checked in the receiver's
// clipboard and history, with its size and a JPEG thumbnail.
TEST(SyncService, PicturesTravelBothWaysIntoClipboardAndHistory) {
  Computer a("A", "shared key"), b("B", "shared key");
  b.dials(a);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(waitFor([&] { return a.service->GetState().Peers.size() == 1 && b.service->GetState().Peers.size() == 1; }));

  struct Leg {
    Computer& from;
    Computer& to;
    Bytes png;
    int width, height;
  } legs[] = {{a, b, pngOf(4, 3, 10), 4, 3}, {b, a, pngOf(5, 2, 200), 5, 2}};
  for (auto& leg : legs) {
    SCOPED_TRACE(leg.from.cfg.DeviceName + " to " + leg.to.cfg.DeviceName);
    // Any picture seen within 3 s of writing a received one counts as its
    // echo (the clipboard may re-encode it): copy after that window.
    if (&leg != &legs[0]) std::this_thread::sleep_for(3200ms);
    leg.from.backend->CopyPNG(leg.png);
    const Bytes want = pixelsOf(leg.png);
    // Waits on pixels rather than PNG bytes, for the re-encoding reason above.
    ASSERT_TRUE(waitFor([&] { return pixelsOf(leg.to.backend->Current().png) == want; }));
    ASSERT_TRUE(waitFor([&] { return !leg.to.service->GetHistory().empty() && leg.to.service->GetHistory()[0].Kind == "image"; }));
    auto it = leg.to.service->GetHistory()[0];
    EXPECT_EQ(it.From, leg.from.cfg.DeviceName);
    EXPECT_FALSE(it.Local);
    EXPECT_EQ(it.Width, leg.width);
    EXPECT_EQ(it.Height, leg.height);
    EXPECT_THAT(it.Thumb, ::testing::StartsWith("data:image/jpeg;base64,"));
  }
  // Neither write came back as a copy: one entry per picture on each side.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(a.service->GetHistory().size(), 2u);
  EXPECT_EQ(b.service->GetHistory().size(), 2u);
}

// Copying the same PNG twice bumps the clipboard's sequence number each time, yet B receives it
// once and A records it once.
TEST(SyncService, TheSamePictureCopiedTwiceIsSentOnce) {
  Computer a("A", "shared key"), b("B", "shared key");
  b.dials(a);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(waitFor([&] { return b.service->GetState().Peers.size() == 1; }));
  const Bytes png = pngOf(3, 3, 77);
  for (int i = 0; i < 2; ++i) {
    uint32_t before = a.backend->SequenceNumber();
    a.backend->CopyPNG(png);  // a second copy of the same bytes: a new clipboard change
    ASSERT_NE(a.backend->SequenceNumber(), before);
    std::this_thread::sleep_for(700ms);
  }
  ASSERT_TRUE(waitFor([&] { return b.service->GetHistory().size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.service->GetHistory().size(), 1u);
  EXPECT_EQ(b.service->GetHistory().size(), 1u);
}

// A login list that cannot be written.
class ReadOnlyLoginList : public LoginEntryStore {
 public:
  // Reports no current entry, refuses every install and accepts remove, so only turning autostart
  // on fails.
  Result<std::string> current() override { return std::string(); }
  Status install(const std::string&) override { return fail("read-only file system"); }
  Status remove() override { return {}; }
};

// SetAutostart(true) fails with the store's message, yet a new state event still goes out, and
// that event shows autostart off.
TEST(SyncService, FailingAutostartStillEmitsTheState) {
  Computer a("A", "", false, std::make_shared<Autostart>(std::make_unique<ReadOnlyLoginList>(), "/usr/bin/tandemly"));
  ASSERT_TRUE(a.start());
  auto states = [&] {
    size_t n = 0;
    for (auto& [name, data] : a.eventsCopy())
      if (name == "state") ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return states() >= 1; }));
  std::this_thread::sleep_for(200ms);  // the start-up's signals are taken
  const size_t before = states();

  auto st = a.service->SetAutostart(true);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("не удалось изменить автозапуск: "));
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr("read-only file system"));
  // States are counted only after the start-up events have settled, so a rise here comes from
  // SetAutostart.
  ASSERT_TRUE(waitFor([&] { return states() > before; }));
  Json last;
  for (auto& [name, data] : a.eventsCopy())
    if (name == "state") last = data;
  EXPECT_EQ(last["autostart"], false);
}

}  // namespace
}  // namespace tandemly
