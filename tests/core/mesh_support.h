#pragma once
// Engines with the service's hooks recorded, for the relaying, list and
// dialer tests; and a settable wall clock for the relaying memory.
#include <atomic>
#include <condition_variable>

#include "net_support.h"
#include "test_phone.h"

namespace tandemly::testing {

inline constexpr const char* kMeshGroup = "mesh test group";

// What reached the service's clip hook, in order.
class Inbox {
 public:
  ClipHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      got_.push_back(m);
      cv_.notify_all();
    };
  }
  std::vector<Message> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until n messages arrived; false when limit passes first.
  bool waitCount(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  size_t count(const std::string& messageID) {
    std::lock_guard lock(mu_);
    return std::count_if(got_.begin(), got_.end(), [&](const Message& m) { return m.ID == messageID; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

// A wall clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  std::function<int64_t()> fn() const {
    return [ms = ms] { return ms->load(); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

struct MeshEngine {
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<std::atomic<int>> peersCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Engine> engine;
  std::string id;
  std::string name;

  Node& node() const { return *engine->Node; }
  int port() const { return engine->Port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(engine->Port()); }
};

// An engine on 127.0.0.1 with a port of the system's choice; the
// configuration folder (TANDEMLY_HOME) must have been set by the test.
// onClip, when given, runs in the clip hook before the message is recorded.
inline MeshEngine startMesh(const std::string& id, const std::string& name, EngineOptions options = {},
                            std::function<void(Config&)> configure = {}, ClipHandler onClip = {}) {
  MeshEngine t;
  t.id = id;
  t.name = name;
  Config c;
  c.DeviceID = id;
  c.DeviceName = name;
  c.Secret = kMeshGroup;
  c.Port = 0;
  c.LoopbackOnly = true;
  c.BeaconPort = freeUdpPort();
  if (configure) configure(c);
  auto log = std::make_shared<Logger>(t.logs, Level::Debug);
  ClipHandler record = t.inbox->handler();
  if (onClip) record = [onClip, record](const Message& m) {
    onClip(m);
    record(m);
  };
  auto e = StartEngine(c, "linux", nullptr, record, [calls = t.peersCalls] { ++*calls; }, log, options);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text());
  if (e) t.engine = *e;
  return t;
}

// Keeps a dialled connection open for the rest of the test.
inline std::future<DialResult> dialPeer(IoPool& pool, const MeshEngine& from, const MeshEngine& to) {
  auto f = pool.start(from.engine->Node->Dial(to.addr()));
  EXPECT_TRUE(eventually([&] { return from.node().IsConnected(to.id) && to.node().IsConnected(from.id); }));
  return f;
}

inline Bytes patternBytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 131 + (i >> 9));
  return b;
}

}  // namespace tandemly::testing
