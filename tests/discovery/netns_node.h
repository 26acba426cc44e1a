#pragma once
// One program instance's discovery inside a host of a NetnsLab: its own
// configuration, log capture, foreign list (with a clock the test can move
// forward) and a record of what it asked to dial.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/discovery_runner.h"
#include "discovery/log_capture.h"
#include "support/netns.h"

namespace tandemly::testing {

class NetnsNode {
 public:
  using Dial = std::pair<std::string, std::string>;  // address, device ID

  NetnsNode(const NetnsLab& lab, int host, std::string id, std::string group, int port, DiscoveryOptions opts = {}) {
    cfg.DeviceID = std::move(id);
    cfg.DeviceName = "name-" + cfg.DeviceID.substr(0, 4);
    cfg.Port = port;
    log = captureLogger(capture);
    disc = std::make_unique<Discovery>(
        cfg.DeviceID, group, log,
        [this](const std::string& addr, const std::string& devID) {
          std::lock_guard lock(mu_);
          dials_.emplace_back(addr, devID);
        },
        [] {}, [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(skewSeconds.load()); });
    NetnsLab::Enter in(lab, host);
    if (in.ok()) runner = DiscoveryRunner::Start(cfg, group, log, *disc, std::move(opts));
  }
  ~NetnsNode() { stop(); }

  void stop() {
    if (runner) runner->Stop();
  }

  std::vector<Dial> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }

  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  bool waitForDial(const std::string& addr, const std::string& devID, std::chrono::milliseconds limit) const {
    return waitUntil(
        [&] {
          for (const auto& d : dials())
            if (d.first == addr && d.second == devID) return true;
          return false;
        },
        limit);
  }

  Config cfg;
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::shared_ptr<Logger> log;
  std::atomic<int> skewSeconds{0};  // added to the foreign list's clock
  std::unique_ptr<Discovery> disc;
  std::unique_ptr<DiscoveryRunner> runner;

 private:
  mutable std::mutex mu_;
  std::vector<Dial> dials_;
};

}  // namespace tandemly::testing
