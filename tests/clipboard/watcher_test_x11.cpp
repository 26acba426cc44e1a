// The watcher over the X11 backend, in real time: what a user copies in
// another program is reported once; our own writes and password managers'
// copies are not.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "clipboard/clipboard.h"
#include "clipboard/x11_formats_x11.h"
#include "test_pictures.h"
#include "x11_fixture.h"
#include "x11_peers.h"

namespace tandemly::testing {

namespace {

using namespace std::chrono_literals;

// Clipboard::Watch on the system clock, collecting reports.
class RealWatch {
 public:
  explicit RealWatch(std::shared_ptr<ClipboardBackend> backend) {
    auto made = Clipboard::NewClipboard(backend);
    EXPECT_TRUE(made) << made.error().text();
    clipboard_ = *made;
    thread_ = std::jthread([this](std::stop_token stop) {
      clipboard_->Watch(
          stop, [] { return true; },
          [this](Change c) {
            std::lock_guard g(mu_);
            changes_.push_back(std::move(c));
            cv_.notify_all();
          });
    });
    // A change before the poller's first look would go unseen, so the test
    // starts once a write of the backend's own (not marked as ours, so it
    // looks foreign) came back as a report.
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(backend->WriteText("probe " + std::to_string(i)));
      if (!Await(1, std::chrono::milliseconds(500)).empty()) return;
    }
    ADD_FAILURE() << "the watch never started";
  }
  ~RealWatch() {
    thread_.request_stop();
    thread_.join();
  }
  Clipboard& clipboard() { return *clipboard_; }

  // Waits until n reports came or limit passed; returns (and clears) them.
  std::vector<Change> Await(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return changes_.size() >= n; });
    return std::exchange(changes_, {});
  }

 private:
  std::shared_ptr<Clipboard> clipboard_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> changes_;
  std::jthread thread_;
};

// Longer than a poll tick and a settle together: a report would have come.
constexpr auto kQuiet = 700ms;

}  // namespace

using X11Watcher = X11Test;

TEST_F(X11Watcher, OwnWritesStayQuietForeignCopiesAreReportedOnce) {
  RealWatch watch(backend_);
  ASSERT_TRUE(watch.clipboard().Apply("от другого устройства"));
  ASSERT_TRUE(watch.clipboard().ApplyImage(pngOf(testPicture(8, 8))));
  std::vector<FilePromise> promises = {{"a.txt", false, [](const std::string&) { return std::string("/tmp/a"); }}};
  ASSERT_TRUE(watch.clipboard().PromiseFiles(promises));
  EXPECT_TRUE(watch.Await(1, kQuiet).empty());

  ASSERT_TRUE(xclipCopy(display(), "Скопировано здесь"));
  auto changes = watch.Await(1, 3s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Text, "Скопировано здесь");
  EXPECT_TRUE(watch.Await(1, kQuiet).empty()) << "reported twice";

  // A paste of our own text by another program changes nothing.
  ASSERT_TRUE(watch.clipboard().Apply("applied"));
  EXPECT_EQ(xclipPaste(display()), "applied");
  EXPECT_TRUE(watch.Await(1, kQuiet).empty());
}

TEST_F(X11Watcher, PasswordManagerCopyIsReportedConcealedOnly) {
  RealWatch watch(backend_);
  XOwnerPeer manager(display(), {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
  ASSERT_TRUE(manager.owned());
  auto changes = watch.Await(1, 3s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].Concealed);
  EXPECT_TRUE(changes[0].Text.empty());
}

TEST_F(X11Watcher, HungOwnerDoesNotHoldUpTheWatch) {
  RealWatch watch(backend_);
  XOwnerPeer hung(display(), {}, false);
  ASSERT_TRUE(hung.owned());
  std::this_thread::sleep_for(100ms);  // the poll is waiting on it now
  auto copied = std::chrono::steady_clock::now();
  ASSERT_TRUE(xclipCopy(display(), "after the hang"));
  auto changes = watch.Await(1, 5s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Text, "after the hang");
  // One read time-out (500 ms here) and the settle, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - copied, 3s);
}

TEST_F(X11Watcher, TextUpToTheLimitIsReported) {
  RealWatch watch(backend_);
  std::string limit(kMaxClipText, 'a');
  ASSERT_TRUE(xclipCopy(display(), limit));
  auto changes = watch.Await(1, 3s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Text.size(), kMaxClipText);

  ASSERT_TRUE(xclipCopy(display(), limit + "b"));
  EXPECT_TRUE(watch.Await(1, 1500ms).empty());
}

TEST_F(X11Watcher, CopiedFilesAreReportedAsFiles) {
  RealWatch watch(backend_);
  ASSERT_TRUE(xclipCopy(display(), "file:///home/u/%D0%9E%D1%82%D1%87%D1%91%D1%82%202026.pdf\r\nhttps://example.org/\r\n",
                        "text/uri-list"));
  auto changes = watch.Await(1, 3s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Files, std::vector<std::string>{"/home/u/Отчёт 2026.pdf"});
}

}  // namespace tandemly::testing
