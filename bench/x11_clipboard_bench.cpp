// How soon a copy in another program reaches the watcher over the X11
// backend: xclip -i sets CLIPBOARD on a private Xvfb, and the time to the
// reported Change is taken, median over 50 copies. The watcher waits 150 ms
// for a burst to settle; the goal is a report within 1.15 times that after
// the copy happened, that is when the clipboard got its new owner.
//
// Two figures: from the moment the backend counted the new owner (the
// XFixes event), which the goal is about, and from starting xclip, which
// adds xclip's own start-up and so depends on the load of the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../tests/clipboard/x11_display.h"
#include "clipboard/clipboard.h"
#include "clipboard/x11_backend_x11.h"

namespace tandemly {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCopies = 50;
constexpr double kSettleMs = 150.0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CopyToChange(benchmark::State& state) {
  auto xvfb = testing::Xvfb::Start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().text().c_str());
    return;
  }
  X11Backend::Options options;
  options.display = (*xvfb)->display();
  auto backend = std::make_shared<X11Backend>(options);
  auto clipboard = Clipboard::NewClipboard(backend);
  if (!clipboard) {
    state.SkipWithError(clipboard.error().text().c_str());
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> reports;
  std::jthread watch([&](std::stop_token stop) {
    (*clipboard)->Watch(
        stop, [] { return true; },
        [&](Change) {
          std::lock_guard g(mu);
          reports.push_back(Clock::now());
          cv.notify_all();
        });
  });
  // Notes when the backend counts each new owner.
  std::atomic<int64_t> ownerChangedAt{0};
  std::jthread seqWatch([&](std::stop_token stop) {
    uint32_t last = backend->SequenceNumber();
    while (!stop.stop_requested()) {
      uint32_t now = backend->SequenceNumber();
      if (now != last) {
        last = now;
        ownerChangedAt = Clock::now().time_since_epoch().count();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watch is running

  std::vector<double> fromCopy, fromOwner;
  for (auto _ : state) {
    for (int i = 0; i < kCopies; ++i) {
      size_t before;
      {
        std::lock_guard g(mu);
        before = reports.size();
      }
      auto start = Clock::now();
      if (!testing::xclipCopy(options.display, "copy number " + std::to_string(i))) {
        state.SkipWithError("xclip failed");
        return;
      }
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return reports.size() > before; })) {
        state.SkipWithError("a copy was not reported");
        return;
      }
      auto reported = reports.back();
      lock.unlock();
      Clock::time_point owner{Clock::duration(ownerChangedAt.load())};
      fromCopy.push_back(ms(reported - start));
      fromOwner.push_back(ms(reported - owner));
    }
    state.SetIterationTime(median(fromOwner) / 1000);
  }
  double a = median(fromCopy), b = median(fromOwner);
  state.counters["median_ms_from_copy"] = a;
  state.counters["median_ms_from_owner_change"] = b;
  state.counters["ratio_to_settle"] = b / kSettleMs;
  std::printf("copy -> Change, median of %d: %.1f ms from the owner change, %.1f ms from starting xclip; "
              "settle %.0f ms, ratio %.3f (goal <= 1.15)\n",
              kCopies, b, a, kSettleMs, b / kSettleMs);
}

BENCHMARK(BM_CopyToChange)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandemly

BENCHMARK_MAIN();
