#pragma once
// Computers for service tests: each a SyncService with its own
// configuration folder, a fake clipboard and loopback-only networking.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "clipboard/fake_backend.h"
#include "service/sync_service.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tandemly::servicetest {

using namespace std::chrono_literals;
using testing::TempDir;

// Polls pred until it holds or the time is up; the machines are shared, so
// the limit is generous and only bounds a failing test.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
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
// inline: one environment for the whole test program, however many files include this.
inline const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeInTempDir);

using testing::freeTcpPort;
using testing::freeUdpPort;

// One computer: its own configuration folder, a fake clipboard, loopback only.
struct Computer {
  // clipboard: another backend than the fake one (which then goes unused).
  explicit Computer(const std::string& name, std::string secret = "", bool enabled = true,
                    std::shared_ptr<Autostart> autostart = nullptr, std::shared_ptr<ClipboardBackend> clipboard = nullptr) {
    cfg.DeviceID = randomHexId();
    cfg.DeviceName = name;
    cfg.Secret = std::move(secret);
    cfg.Port = freeTcpPort();
    cfg.Enabled = enabled;
    ServiceEnvironment env;
    env.platform = "linux";
    env.version = "0.1.0";
    if (!clipboard) clipboard = backend;
    env.clipboardBackend = [clipboard]() -> Result<std::shared_ptr<ClipboardBackend>> { return clipboard; };
    env.autostart = std::move(autostart);
    env.loopbackOnly = true;
    env.beaconPort = freeUdpPort();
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
  // Connects this computer to other by its address, as a typed peer would.
  void dials(const Computer& other) {
    cfg.ManualPeers = {"127.0.0.1:" + std::to_string(other.cfg.Port)};
    cfg.ManualPeersSet = true;
  }

  TempDir home;
  std::shared_ptr<Logger> log = std::make_shared<Logger>(stderrWriter(), Level::Warn);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Config cfg;
  std::shared_ptr<SyncService> service;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace tandemly::servicetest
