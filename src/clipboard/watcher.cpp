// The watch half of Clipboard: a polling thread that turns sequence-number
// changes into items, and the caller's thread that settles them into bursts.
#include <optional>
#include <thread>

#include "clipboard/clipboard.h"

namespace tandemly {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr auto kSettle = std::chrono::milliseconds(150);
// File promises carry a monitor-exclusion mark; right after our own write
// such a mark is ours, not a password manager's.
constexpr int64_t kOwnMarkMillis = 2000;

// Item codes: 0 and 1 are the clipboard's own text and picture codes; the
// two high ones are private to the watcher.
constexpr uint32_t kTextItem = 0;
constexpr uint32_t kPictureItem = 1;
constexpr uint32_t kFileListItem = 1u << 29;
constexpr uint32_t kConcealedItem = 1u << 30;

}  // namespace

struct Clipboard::WatchItem {
  uint32_t code = 0;
  Bytes bytes;                     // text (UTF-8), PNG, or the concealed marker
  std::vector<std::string> files;  // file-list items; kept as a list, since
                                   // a path may itself hold a line feed
};

// What the polling thread and Watch share: one item handed over at a time
// (the poller waits until Watch takes it), and the wake-up flag.
struct Clipboard::WatchSession {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<WatchItem> slot;
  bool wake = false;
};

struct Clipboard::Burst {
  std::string text;
  Bytes picture;
  std::vector<std::string> files;
  bool concealed = false;
};

std::vector<Clipboard::WatchItem> Clipboard::pollOnce(uint32_t& lastSeen) {
  uint32_t seq = backend_->SequenceNumber();
  if (seq == lastSeen) return {};
  // Stored before reading: a read that fails now is not retried.
  lastSeen = seq;
  if (seq == ownSeq_.load()) return {};

  std::vector<WatchItem> items;
  // Content that opts out of history is withheld like excluded content:
  // some password managers set only that mark.
  if (backend_->ConcealmentLevel() != Concealment::None) {
    if (unixMillis(clock_->Now()) - ownAt_.load() < kOwnMarkMillis) return {};
    items.push_back({kConcealedItem, Bytes{1}, {}});
    return items;
  }
  if (auto files = backend_->ReadFiles(); !files.empty()) {
    if (files.size() > kMaxClipboardFiles) files.resize(kMaxClipboardFiles);
    items.push_back({kFileListItem, {}, std::move(files)});
    return items;
  }
  // A picture goes before the text copied with it.
  if (auto png = backend_->ReadImagePNG(); png && !png->empty()) items.push_back({kPictureItem, std::move(*png), {}});
  if (auto text = backend_->ReadText(); text && !text->empty())
    items.push_back({kTextItem, Bytes(text->begin(), text->end()), {}});
  return items;
}

void Clipboard::pollLoop(std::stop_token stop, WatchSession& s) {
  uint32_t lastSeen = backend_->SequenceNumber();
  auto nextTick = clock_->Monotonic() + kPollInterval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(s.mu);
      clock_->WaitUntil(lock, s.cv, stop, nextTick, [&] { return s.wake; });
      if (stop.stop_requested()) return;
      s.wake = false;
    }
    // A wake-up polls at once and leaves the tick schedule alone.
    auto now = clock_->Monotonic();
    if (now >= nextTick) {
      nextTick += kPollInterval;
      if (nextTick <= now) nextTick = now + kPollInterval;  // missed ticks are dropped
    }
    for (auto& item : pollOnce(lastSeen)) {
      std::unique_lock lock(s.mu);
      s.slot = std::move(item);
      s.cv.notify_all();
      if (!s.cv.wait(lock, stop, [&] { return !s.slot.has_value(); })) return;
    }
  }
}

bool Clipboard::accept(WatchItem item, Burst& burst) {
  if (item.code != kTextItem && item.code != kPictureItem && item.code != kFileListItem &&
      item.code != kConcealedItem)
    return false;
  if (item.bytes.empty() && item.files.empty()) return false;
  if (hooks_.files && burst.files.empty()) burst.files = hooks_.files();
  if (item.code == kConcealedItem || (hooks_.concealed && hooks_.concealed())) burst.concealed = true;
  switch (item.code) {
    case kTextItem:
      burst.text.assign(item.bytes.begin(), item.bytes.end());
      break;
    case kPictureItem:
      burst.picture = std::move(item.bytes);
      break;
    case kFileListItem:
      burst.files = std::move(item.files);
      break;
    default:
      break;
  }
  return true;
}

std::optional<Change> Clipboard::report(Burst& burst, const std::function<bool()>& picturesAllowed) {
  Change c;
  if (burst.concealed) {
    c.Concealed = true;
    return c;
  }
  if (!burst.files.empty()) {
    if (burst.files.size() > kMaxClipboardFiles) burst.files.resize(kMaxClipboardFiles);
    c.Files = std::move(burst.files);
    return c;
  }
  bool allowed = picturesAllowed ? picturesAllowed() : true;
  return settle(burst.text, burst.picture, allowed);
}

void Clipboard::Watch(std::stop_token stop, std::function<bool()> picturesAllowed,
                      std::function<void(Change)> onChange) {
  WatchSession s;
  backend_->SetChangeNotifier([&s] {
    std::lock_guard g(s.mu);
    s.wake = true;
    s.cv.notify_all();
  });
  {
    std::jthread poller([this, &s](std::stop_token pollStop) { pollLoop(pollStop, s); });
    std::stop_callback stopPoller(stop, [&poller] { poller.request_stop(); });

    Burst burst;
    auto settleAt = Clock::Instant::max();  // the settle timer, stopped
    while (!stop.stop_requested()) {
      std::optional<WatchItem> item;
      {
        std::unique_lock lock(s.mu);
        if (clock_->WaitUntil(lock, s.cv, stop, settleAt, [&] { return s.slot.has_value(); })) {
          item = std::move(s.slot);
          s.slot.reset();
          s.cv.notify_all();
        }
      }
      if (stop.stop_requested()) break;
      if (item) {
        if (accept(std::move(*item), burst)) settleAt = clock_->Monotonic() + kSettle;
        continue;
      }
      if (clock_->Monotonic() < settleAt) continue;
      settleAt = Clock::Instant::max();
      auto change = report(burst, picturesAllowed);
      burst = Burst{};
      if (change && onChange) onChange(std::move(*change));
    }
    poller.request_stop();
  }  // the poller has ended here
  backend_->SetChangeNotifier(nullptr);
}

}  // namespace tandemly
