// Relaying through the mesh on loopback: the one-way latency of a 300-byte
// clip over one hop (A to B) and two hops (A to B to C), clips per second
// through one relay, and a 20 MiB picture from A to B (a pair of their own). Engines run in this
// process with real TLS WebSockets; a clip counts as arrived when the
// receiving service's clip hook has it.
//
// Reference, measured in the same run: a minimal secure-WebSocket echo
// built with Node's `ws` package (bench/ws_reference.mjs; scripts/deps.sh
// installs it). Goals: one-way per hop <= 1x the reference's round trip; a
// 20 MiB picture >= 1.5x the reference's 20 MiB throughput. The ratios are
// printed after the table.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_engine.h"
#include "core/engine.h"
#include "core/random.h"

namespace tandemly {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kGroup = "mesh benchmark group";

// Counts what a service's clip hook received.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  void add() {
    std::lock_guard lock(mu);
    count++;
    cv.notify_all();
  }
  uint64_t now() {
    std::lock_guard lock(mu);
    return count;
  }
  bool waitFor(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

struct Peer3 {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Arrivals> got = std::make_shared<Arrivals>();
  std::string addr() const { return "127.0.0.1:" + std::to_string(engine->Port()); }
};

Peer3 start(const std::string& id, const std::string& name) {
  Peer3 p;
  p.engine = startBenchEngine(id, name, kGroup, Level::Warn, [got = p.got](const Message&) { got->add(); });
  return p;
}

// A line A - B - C: A and C are not connected, so B relays.
struct Mesh {
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  Peer3 a = start("00000000000000a1", "alpha"), b = start("00000000000000b2", "bravo"),
        c = start("00000000000000c3", "charlie");
  std::vector<std::future<DialResult>> dials;

  Mesh() {
    dials.push_back(net::co_spawn(io, a.engine->Node->Dial(b.addr()), net::use_future));
    dials.push_back(net::co_spawn(io, c.engine->Node->Dial(b.addr()), net::use_future));
    while (!(a.engine->Node->IsConnected("00000000000000b2") && c.engine->Node->IsConnected("00000000000000b2")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Mesh() {
    a.engine->Stop();
    b.engine->Stop();
    c.engine->Stop();
    work.reset();
    thread.join();
  }
};

Mesh& mesh() {
  static Mesh m;
  return m;
}

// Mean (the table) and median (a counter): on a busy machine a few slow
// rounds move the mean, so both are compared with the reference's.
void oneWay(benchmark::State& state, Peer3& to) {
  auto& m = mesh();
  const std::string text(300, 'x');
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint64_t before = to.got->now();
    m.a.engine->Node->Broadcast(text);
    if (!to.got->waitFor(before + 1)) state.SkipWithError("clip did not arrive");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["median_us"] = us[us.size() / 2];
}

void BM_ClipOneHop(benchmark::State& state) { oneWay(state, mesh().b); }
BENCHMARK(BM_ClipOneHop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClipTwoHops(benchmark::State& state) { oneWay(state, mesh().c); }
BENCHMARK(BM_ClipTwoHops)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Clips per second arriving at C, relayed by B, in bursts of 256 (the write
// queue of one connection holds 256 messages).
void BM_ClipsThroughOneRelay(benchmark::State& state) {
  auto& m = mesh();
  const std::string text(300, 'x');
  constexpr int kBurst = 256;
  for (auto _ : state) {
    uint64_t before = m.c.got->now();
    for (int i = 0; i < kBurst; i++) m.a.engine->Node->Broadcast(text);
    if (!m.c.got->waitFor(before + kBurst)) state.SkipWithError("clips did not arrive");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
}
BENCHMARK(BM_ClipsThroughOneRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two computers only, so that B's work is receiving the picture (in the
// line, B would also pass it on to C, which the reference does not do).
struct Pair {
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  Peer3 a = start("00000000000000d4", "delta"), b = start("00000000000000e5", "echo");
  std::future<DialResult> dial;

  Pair() {
    dial = net::co_spawn(io, a.engine->Node->Dial(b.addr()), net::use_future);
    while (!a.engine->Node->IsConnected("00000000000000e5")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Pair() {
    a.engine->Stop();
    b.engine->Stop();
    work.reset();
    thread.join();
  }
};

void BM_Picture20MiB(benchmark::State& state) {
  static Pair m;
  Bytes png(20u << 20);
  for (size_t i = 0; i < png.size(); i++) png[i] = uint8_t(i * 131 + (i >> 12));
  Bytes thumb(4000, 1);
  for (auto _ : state) {
    png[0]++;  // a new picture each time, as a new copy would be
    // The service hands its picture over; the copy it needs here is not
    // part of the sending.
    state.PauseTiming();
    Bytes picture = png;
    state.ResumeTiming();
    uint64_t before = m.b.got->now();
    m.a.engine->Node->BroadcastImage(std::move(picture), 4000, 1310, thumb);
    if (!m.b.got->waitFor(before + 1)) state.SkipWithError("picture did not arrive");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(png.size()));
}
BENCHMARK(BM_Picture20MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- reference: Node's ws echo, one run, reported through manual time ----

struct Reference {
  double rttMeanUs = 0, rttMedianUs = 0, big20MiBMs = 0;
  std::string error;
};

Reference runReference() {
  Reference r;
  fs::path dir = fs::temp_directory_path() / ("tandemly-bench-" + randomHex(6));
  fs::create_directories(dir);
  fs::path script = fs::path(__FILE__).parent_path() / "ws_reference.mjs";
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
                   "-keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(mk.c_str()) != 0) {
    r.error = "openssl req failed";
  } else if (FILE* p = popen(("node '" + script.string() + "' '" + cert + "' '" + key + "' 2>&1").c_str(), "r")) {
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (rc != 0 || j.is_discarded()) {
      r.error = "reference failed (is ws installed? run scripts/deps.sh): " + out.substr(0, 200);
    } else {
      r.rttMeanUs = j.value("rttMeanUs", 0.0);
      r.rttMedianUs = j.value("rttMedianUs", 0.0);
      r.big20MiBMs = j.value("big20MiBMs", 0.0);
    }
  } else {
    r.error = "cannot start node";
  }
  fs::remove_all(dir);
  return r;
}

const Reference& reference() {
  static Reference r = runReference();
  return r;
}

void BM_RefWsRoundTrip300(benchmark::State& state) {
  const auto& r = reference();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) state.SetIterationTime(r.rttMeanUs / 1e6);
  state.counters["median_us"] = r.rttMedianUs;
}
BENCHMARK(BM_RefWsRoundTrip300)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

void BM_RefWs20MiB(benchmark::State& state) {
  const auto& r = reference();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) state.SetIterationTime(r.big20MiBMs / 1e3);
  state.SetBytesProcessed(int64_t(state.iterations()) * (20 << 20));
}
BENCHMARK(BM_RefWs20MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      time_[r.run_name.function_name] = r.GetAdjustedRealTime() / (r.time_unit == benchmark::kMillisecond ? 1 : 1000);
      if (auto it = r.counters.find("median_us"); it != r.counters.end())
        median_[r.run_name.function_name] = it->second.value / 1000;
    }
  }
  // Times are kept in milliseconds.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [](std::map<std::string, double>& t, const char* what, const char* num, const char* den,
                    double scale, const char* goal) {
      auto a = t.find(num), b = t.find(den);
      if (a == t.end() || b == t.end() || b->second <= 0) return;
      std::printf("ratio  %-52s %.3fx  (goal %s)\n", what, scale * a->second / b->second, goal);
    };
    ratio(time_, "one hop vs ws round trip, mean", "BM_ClipOneHop", "BM_RefWsRoundTrip300", 1, "<= 1x");
    ratio(median_, "one hop vs ws round trip, median", "BM_ClipOneHop", "BM_RefWsRoundTrip300", 1, "<= 1x");
    ratio(time_, "two hops, per hop, vs ws round trip, mean", "BM_ClipTwoHops", "BM_RefWsRoundTrip300", 0.5, "<= 1x");
    ratio(median_, "two hops, per hop, vs ws round trip, median", "BM_ClipTwoHops", "BM_RefWsRoundTrip300", 0.5,
          "<= 1x");
    // Throughput: reference time over ours.
    ratio(time_, "20 MiB picture throughput vs ws", "BM_RefWs20MiB", "BM_Picture20MiB", 1, ">= 1.5x");
  }

 private:
  std::map<std::string, double> time_, median_;  // milliseconds
};

}  // namespace
}  // namespace tandemly

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("tandemly-mesh-bench-" + tandemly::randomHex(6));
  fs::create_directories(home);
  setenv("TANDEMLY_HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  tandemly::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
