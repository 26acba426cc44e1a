// The watcher's settle and echo rules, driven through Watch on the fake
// backend and a fake clock.
#include <gtest/gtest.h>

#include "clipboard/fake_backend.h"
#include "image/dib.h"
#include "test_pictures.h"
#include "watch_fixture.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::pngOf;
using testing::testPicture;

class WatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  testing::WatchRunner run{backend};

  std::vector<std::string> reportedTexts() {
    std::vector<std::string> texts;
    for (auto& c : run.TakeChanges()) {
      EXPECT_TRUE(c.Image.empty() && c.Files.empty() && !c.Concealed);
      texts.push_back(c.Text);
    }
    return texts;
  }
};

TEST_F(WatcherTest, SameTextTwiceIsReportedTwice) {
  backend->CopyText("hello");
  run.Settle();
  backend->CopyText("hello");
  run.Settle();
  EXPECT_EQ(reportedTexts(), (std::vector<std::string>{"hello", "hello"}));
}

TEST_F(WatcherTest, AppliedTextIsNotReportedUntilAnotherIsApplied) {
  ASSERT_TRUE(run.clipboard().Apply("from phone"));
  run.Settle();
  EXPECT_EQ(backend->Current().text, "from phone");
  // Copied again locally: still the applied text.
  backend->CopyText("from phone");
  run.Settle();
  EXPECT_TRUE(reportedTexts().empty());

  ASSERT_TRUE(run.clipboard().Apply("something else"));
  run.Settle();
  backend->CopyText("from phone");
  run.Settle();
  EXPECT_EQ(reportedTexts(), (std::vector<std::string>{"from phone"}));
}

TEST_F(WatcherTest, AppliedTextCaughtEvenWhenPollSeesTheWriteFirst) {
  // The poll may read the new sequence number before markOwnWrite stores
  // it; the text print still holds the echo back.
  backend->FailWrites(Error("access denied"));
  auto st = run.clipboard().Apply("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "access denied");
  backend->FailWrites(std::nullopt);
  backend->CopyText("x");  // as if the write had landed after all
  run.Settle();
  EXPECT_TRUE(reportedTexts().empty());
}

TEST_F(WatcherTest, AppliedPictureAndItsReencodingsAreNotReported) {
  Picture pic = testPicture(40, 30);
  ASSERT_TRUE(run.clipboard().ApplyImage(pngOf(pic)));
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());

  // Another program re-encodes it within 3 s (here as a different PNG of the
  // same pixels, and even a different picture): all taken as the echo.
  Picture opaque = pic;
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  backend->CopyPNG(pngOf(opaque));
  run.Settle();
  backend->CopyPNG(pngOf(pic));
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());

  // After the window the print decides.
  run.Pass(3s);
  backend->CopyPNG(pngOf(pic));
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());
  backend->CopyPNG(pngOf(testPicture(40, 30, 9)));
  run.Settle();
  auto changes = run.TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Width, 40);
  EXPECT_EQ(changes[0].Height, 30);
}

TEST_F(WatcherTest, ApplyImageRefusesUndecodableData) {
  int writes = backend->Writes();
  auto st = run.clipboard().ApplyImage(Bytes{'n', 'o', 'p', 'e'});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "image: unknown format");
  EXPECT_EQ(backend->Writes(), writes);
}

TEST_F(WatcherTest, NotedPictureFileIsNotReportedBack) {
  Picture pic = testPicture(64, 48, 3);
  // Stored as a BMP file; pasted back it arrives as the clipboard's PNG.
  Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes dib = *encodeDIBV5(pic);
  bmp.insert(bmp.end(), dib.begin(), dib.end());
  run.clipboard().NoteImageFile(bmp);
  run.clipboard().NoteImageFile(Bytes{1, 2, 3});  // ignored, the print stays
  backend->CopyPNG(pngOf(pic));
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());
  // The echo window was not opened: another picture is reported at once.
  backend->CopyPNG(pngOf(testPicture(64, 48, 4)));
  run.Settle();
  EXPECT_EQ(run.TakeChanges().size(), 1u);
}

TEST_F(WatcherTest, TextWithPicture) {
  Picture pic = testPicture(8, 8), other = testPicture(8, 8, 1);
  struct Case {
    const char* name;
    bool applyFirst;       // the picture is our own echo
    bool picturesAllowed;  // the settings' answer
    Bytes png;
    const char* reported;  // "picture", "text" or "" for nothing
  } cases[] = {
      {"echoed_picture_hides_text", true, true, pngOf(pic), ""},
      {"picture_wins_over_text", false, true, pngOf(other), "picture"},
      {"pictures_off_gives_text", false, false, pngOf(other), "text"},
      {"unparsable_png_gives_text", false, true, Bytes{1, 2, 3}, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.applyFirst) {
      ASSERT_TRUE(run.clipboard().ApplyImage(pngOf(pic)));
    }
    run.picturesAllowed = c.picturesAllowed;
    FakeBackend::Content content;
    content.text = "caption";
    content.png = c.png;
    backend->Copy(content);
    run.Settle();
    auto changes = run.TakeChanges();
    std::string got = changes.empty() ? "" : !changes[0].Image.empty() ? "picture" : "text";
    EXPECT_EQ(got, c.reported);
    EXPECT_LE(changes.size(), 1u);
    run.Pass(3s);  // let any echo window close
    run.picturesAllowed = true;
  }
}

TEST_F(WatcherTest, PictureSizeLimit) {
  struct Case {
    size_t size;
    bool large;
  } cases[] = {{kMaxClipImage, false}, {kMaxClipImage + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    backend->CopyPNG(testing::pngHeaderPadded(1920, 1080, c.size));
    run.Settle();
    auto changes = run.TakeChanges();
    ASSERT_EQ(changes.size(), 1u);
    const Change& ch = changes[0];
    EXPECT_EQ(ch.Width, 1920);
    EXPECT_EQ(ch.Height, 1080);
    EXPECT_EQ(ch.Image.size(), c.large ? 0 : c.size);
    EXPECT_EQ(ch.LargeImage.size(), c.large ? c.size : 0);
    EXPECT_EQ(ch.TooLarge, c.large ? int64_t(c.size) : 0);
  }
}

TEST_F(WatcherTest, TextSizeLimit) {
  backend->CopyText(std::string(kMaxClipText, 'a'));
  run.Settle();
  backend->CopyText(std::string(kMaxClipText + 1, 'b'));
  run.Settle();
  auto texts = reportedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), kMaxClipText);
}

TEST_F(WatcherTest, CopiesWithin150msSettleIntoOneReport) {
  // A backend that hears of changes at once makes the poller read at once.
  auto pollNow = [&](std::string text) {
    backend->CopyText(std::move(text));
    backend->NotifyChange();
    // Wait until the poller has taken the wake-up and handed its item over.
    for (int i = 0; i < 1000 && run.clock().Sleepers() == 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(run.clock().WaitForSleepers(2));
  };
  pollNow("first");
  run.Pass(100ms);
  pollNow("second");
  run.Pass(100ms);
  EXPECT_TRUE(run.TakeChanges().empty());  // 100 ms after the second: not settled
  run.Pass(50ms);
  EXPECT_EQ(reportedTexts(), (std::vector<std::string>{"second"}));
}

TEST_F(WatcherTest, ConcealmentMarks) {
  struct Case {
    const char* name;
    const char* mark;
    Bytes value;
    bool concealed;
  } cases[] = {
      {"exclude_from_monitor", "ExcludeClipboardContentFromMonitorProcessing", {0}, true},
      {"viewer_ignore", "Clipboard Viewer Ignore", {}, true},
      // Content that only opts out of history is withheld too.
      {"no_history", "CanIncludeInClipboardHistory", {0, 0, 0, 0}, true},
      {"no_cloud", "CanUploadToCloudClipboard", {0, 0, 0, 0}, true},
      {"history_allowed", "CanIncludeInClipboardHistory", {1, 0, 0, 0}, false},
      {"history_mark_too_short", "CanIncludeInClipboardHistory", {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend::Content content;
    content.text = "hunter2";
    content.marks[c.mark] = c.value;
    backend->Copy(content);
    run.Settle();
    auto changes = run.TakeChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Concealed, c.concealed);
    EXPECT_EQ(changes[0].Text, c.concealed ? "" : "hunter2");
  }
}

TEST_F(WatcherTest, MarkedContentRightAfterOwnWriteIsSkipped) {
  FakeBackend::Content marked;
  marked.text = "pw";
  marked.marks["ExcludeClipboardContentFromMonitorProcessing"] = {0};
  run.clipboard().markOwnWrite();
  run.Pass(1500ms);
  backend->Copy(marked);
  run.Settle();  // 1.9 s after the own write
  EXPECT_TRUE(run.TakeChanges().empty());
  run.Pass(100ms);
  backend->Copy(marked);
  run.Settle();
  auto changes = run.TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].Concealed);
}

TEST_F(WatcherTest, FilesCappedAndWinOverText) {
  FakeBackend::Content content;
  for (int i = 0; i < 101; ++i) content.files.push_back("/home/u/f" + std::to_string(i));
  content.text = "/home/u/f0";
  backend->Copy(content);
  run.Settle();
  auto changes = run.TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].Files.size(), 100u);
  EXPECT_EQ(changes[0].Files.front(), "/home/u/f0");
  EXPECT_EQ(changes[0].Files.back(), "/home/u/f99");
  EXPECT_TRUE(changes[0].Text.empty());
}

TEST_F(WatcherTest, PathWithLineFeedStaysOnePath) {
  backend->CopyFiles({"/tmp/odd\nname", "/tmp/plain"});
  run.Settle();
  auto changes = run.TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Files, (std::vector<std::string>{"/tmp/odd\nname", "/tmp/plain"}));
}

TEST_F(WatcherTest, BusyClipboardDropsTheChangeWithoutRetry) {
  backend->SetBusy(true);
  backend->CopyText("lost");
  run.Settle();
  backend->SetBusy(false);
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());
}

TEST_F(WatcherTest, OwnPromiseIsNotReported) {
  std::vector<FilePromise> promises = {{"a.txt", false, [](const std::string&) { return std::string("/a.txt"); }}};
  ASSERT_TRUE(run.clipboard().PromiseFiles(promises));
  run.Settle();
  // A paste renders the file; that write is ours too.
  ASSERT_TRUE(backend->Paste(PromiseFormat::FileList, "explorer.exe"));
  run.Settle();
  EXPECT_TRUE(run.TakeChanges().empty());
  ASSERT_TRUE(run.clipboard().PromiseFiles({}));  // nothing to do
  EXPECT_EQ(backend->Promises().size(), 1u);
}

TEST_F(WatcherTest, PendingBurstIsDroppedOnStop) {
  backend->CopyText("late");
  run.Pass(250ms);  // polled, not yet settled
  run.Stop();
  EXPECT_TRUE(run.TakeChanges().empty());
}

TEST(WatcherHooks, ExtraConcealmentAndFileList) {
  auto backend = std::make_shared<FakeBackend>();
  std::atomic<bool> conceal{false};
  Clipboard::Hooks hooks;
  hooks.concealed = [&] { return conceal.load(); };
  hooks.files = [] { return std::vector<std::string>{"/from/hook"}; };
  testing::WatchRunner run(backend, hooks);
  backend->CopyText("t");
  run.Settle();
  conceal = true;
  backend->CopyText("t");
  run.Settle();
  auto changes = run.TakeChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Files, std::vector<std::string>{"/from/hook"});
  EXPECT_TRUE(changes[1].Concealed);
}

TEST(NewClipboard, ReturnsBackendInitErrorUnchanged) {
  auto backend = std::make_shared<FakeBackend>();
  backend->FailInit(Error("no display"));
  auto made = Clipboard::NewClipboard(backend);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "no display");
}

}  // namespace
}  // namespace tandemly

namespace tandemly {
namespace {

TEST(WatcherRealClock, ReportsACopyAfterTheSettle) {
  // The same watcher on the system clock: a notified copy arrives after the
  // 150 ms settle, not before.
  auto backend = std::make_shared<FakeBackend>();
  auto clipboard = *Clipboard::NewClipboard(backend);
  std::mutex mu;
  std::condition_variable reported;
  std::vector<Change> changes;
  std::jthread watch([&](std::stop_token stop) {
    clipboard->Watch(stop, nullptr, [&](Change c) {
      std::lock_guard g(mu);
      changes.push_back(std::move(c));
      reported.notify_all();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the poller read its start
  auto copiedAt = std::chrono::steady_clock::now();
  backend->CopyText("real time");
  backend->NotifyChange();
  std::unique_lock lock(mu);
  ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !changes.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - copiedAt, std::chrono::milliseconds(150));
  EXPECT_EQ(changes[0].Text, "real time");
}

}  // namespace
}  // namespace tandemly
