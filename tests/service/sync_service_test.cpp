#include "service/sync_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "clipboard/fake_backend.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Polls pred until it holds or the time is up; the machines are shared, so
// the limit is generous and only bounds a failing test.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The engine keeps its certificate files in the configuration folder: keep
// them out of the user's own.
class HomeInTempDir : public ::testing::Environment {
 public:
  void SetUp() override { env_ = std::make_unique<testing::ScopedEnv>("TANDEMLY_HOME", dir_.path().c_str()); }
  void TearDown() override { env_.reset(); }

 private:
  TempDir dir_;
  std::unique_ptr<testing::ScopedEnv> env_;
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeInTempDir);

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// One computer: its own configuration folder, a fake clipboard, loopback only.
struct Computer {
  explicit Computer(const std::string& name, std::string secret = "", bool enabled = true) {
    cfg.DeviceID = randomHexId();
    cfg.DeviceName = name;
    cfg.Secret = std::move(secret);
    cfg.Port = freePort();
    cfg.Enabled = enabled;
    ServiceEnvironment env;
    env.platform = "linux";
    env.version = "0.1.0";
    env.clipboardBackend = [b = backend]() -> Result<std::shared_ptr<ClipboardBackend>> { return b; };
    env.loopbackOnly = true;
    env.beaconPort = freePort();
    env.configDir = home.path();
    service = std::make_shared<SyncService>(log, std::move(env));
    service->SetEventSink([this](std::string_view name, const Json& data) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), data);
    });
  }
  // The event sink writes into this object: end the service's threads first.
  ~Computer() { (void)service->ServiceShutdown(); }
  static std::string randomHexId() {
    static int n = 0;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016x", 0xabc000 + ++n);
    return buf;
  }
  Status start() { return service->start(cfg); }
  std::vector<std::pair<std::string, Json>> eventsCopy() {
    std::lock_guard lock(mu);
    return events;
  }

  TempDir home;
  std::shared_ptr<Logger> log = std::make_shared<Logger>(stderrWriter(), Level::Warn);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Config cfg;
  std::shared_ptr<SyncService> service;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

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
  EXPECT_THAT(*file, ::testing::HasSubstr("\"deviceName\": \"PC\""));

  // Off: no engine, no error.
  ASSERT_TRUE(a.service->SetEnabled(false));
  st = a.service->GetState();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, "");
}

TEST(SyncService, APortInUseIsShownAndAFreePortClearsIt) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
  Computer a("A", "key");
  a.cfg.Port = taken.local_endpoint().port();
  ASSERT_TRUE(a.start());
  State s = a.service->GetState();
  EXPECT_FALSE(s.Running);
  EXPECT_THAT(s.Error, ::testing::StartsWith("port " + std::to_string(a.cfg.Port) + ": "));
  ASSERT_TRUE(a.service->SaveSettings({.DeviceName = "A", .Secret = "key", .Port = freePort(), .ManualPeers = {}}));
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

TEST(SyncService, TextCopiedOnOneComputerReachesTheOther) {
  Computer a("A", "shared key"), b("B", "shared key");
  b.cfg.ManualPeers = {"127.0.0.1:" + std::to_string(a.cfg.Port)};
  b.cfg.ManualPeersSet = true;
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

}  // namespace
}  // namespace tandemly
