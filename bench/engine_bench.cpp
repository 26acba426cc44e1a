// Connection set-up and the memory of idle phone connections.
//
// Set-up: TCP connect, TLS handshake, WebSocket upgrade and the sealed hello
// both ways against a running engine, compared with a bare TLS 1.3 connect
// and handshake to the same server in the same run. Goal: <= 1.5x. Both run
// in interleaved repetitions and the ratio takes the fastest of each, so
// that other work on the machine does not decide it.
//
// Memory: 200 idle phone connections to an engine running in a child
// process (so the clients' own memory is not counted); the heap and the
// resident size the child gains, per connection. Goal: <= 30 KiB.
//
// Everything runs on 127.0.0.1. The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_engine.h"
#include "core/engine.h"
#include "core/random.h"
#include "core/tls_context.h"
#include "core/ws_conn.h"

namespace tandemly {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

constexpr const char* kGroup = "benchmark group";
constexpr int kIdlePhones = 200;

std::shared_ptr<const Cipher> groupCipher() {
  static auto c = *NewCipher(kGroup);
  return c;
}

std::string makeHome() {
  char tmpl[] = "/tmp/tandemly-bench-XXXXXX";
  return mkdtemp(tmpl);
}

std::shared_ptr<Engine> startEngine() { return startBenchEngine(randomHex(8), "bench", kGroup, Level::Error); }

SSL_CTX* clientCtx(bool tls13Only) {
  static SslCtxPtr any = std::move(*makeClientTlsContext());
  static SslCtxPtr v13 = [] {
    auto c = std::move(*makeClientTlsContext());
    SSL_CTX_set_min_proto_version(c.get(), TLS1_3_VERSION);
    return c;
  }();
  return tls13Only ? v13.get() : any.get();
}

net::awaitable<std::shared_ptr<TlsSocket>> tlsConnect(int port, SSL_CTX* ctx) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, net::use_awaitable);
  SslPtr ssl(SSL_new(ctx));
  SSL_set_connect_state(ssl.get());
  auto tls = std::make_shared<TlsSocket>(std::move(s), std::move(ssl));
  co_await tls->async_handshake(net::use_awaitable);
  co_return tls;
}

// A phone's side of the set-up: upgrade, the engine's hello read and
// opened, our hello sealed and sent.
net::awaitable<std::shared_ptr<WsStream>> phoneConnect(int port) {
  auto ws = std::make_shared<WsStream>(std::move(*co_await tlsConnect(port, clientCtx(true))));
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws", net::use_awaitable);
  beast::flat_buffer buf;
  co_await ws->async_read(buf, net::use_awaitable);
  auto hello = groupCipher()->Open(beast::buffers_to_string(buf.data()));
  if (!hello || hello->Type != "hello") throw std::runtime_error("no hello");
  Message mine;
  mine.Type = "hello";
  mine.ID = randomHex(12);
  mine.From = randomHex(8);
  mine.Name = "bench phone";
  mine.Platform = "ios";
  mine.Time = 1;
  auto sealed = *groupCipher()->Seal(mine);
  co_await ws->async_write(net::buffer(sealed), net::use_awaitable);
  co_return ws;
}

template <class T>
T runHere(net::io_context& io, net::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  net::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

struct Served {
  std::string home = makeHome();
  std::shared_ptr<Engine> engine;
  Served() {
    setenv("TANDEMLY_HOME", home.c_str(), 1);
    engine = startEngine();
  }
  ~Served() {
    engine->Stop();
    std::filesystem::remove_all(home);
  }
};

Served& served() {
  static Served s;
  return s;
}

void BM_BareTls13Handshake(benchmark::State& state) {
  int port = served().engine->Port();
  net::io_context io;
  for (auto _ : state) {
    auto tls = runHere(io, tlsConnect(port, clientCtx(true)));
    if (std::string(SSL_get_version(tls->native_handle())) != "TLSv1.3") state.SkipWithError("not TLS 1.3");
    tls->close();
  }
}
BENCHMARK(BM_BareTls13Handshake)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(6)->UseRealTime();

void BM_NodeConnectionSetup(benchmark::State& state) {
  int port = served().engine->Port();
  net::io_context io;
  for (auto _ : state) {
    auto ws = runHere(io, phoneConnect(port));
    ws->next_layer().close();
  }
}
BENCHMARK(BM_NodeConnectionSetup)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(6)->UseRealTime();

// The engine for the memory figure lives in a child process, forked before
// anything else runs; it answers one line per request on a pipe.
struct Child {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  int port = 0;

  std::string ask(const std::string& what) {
    std::string line = what + "\n";
    if (write(toChild, line.data(), line.size()) < 0) return "";
    std::string out;
    char c;
    while (read(fromChild, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

Child& child() {
  static Child c;
  return c;
}

// heap bytes in use, resident bytes, registered peers
std::string measureSelf(const Engine& e) {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  long rssKb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::atol(line.c_str() + 6);
  return std::to_string(mi.uordblks + mi.hblkhd) + " " + std::to_string(rssKb * 1024) + " " +
         std::to_string(e.Node->Peers().size());
}

[[noreturn]] void childMain(int in, int out) {
  std::string home = makeHome();
  setenv("TANDEMLY_HOME", home.c_str(), 1);
  auto engine = startEngine();
  auto reply = [&](const std::string& s) {
    std::string line = s + "\n";
    (void)!write(out, line.data(), line.size());
  };
  reply(std::to_string(engine->Port()));
  std::string cmd;
  char c;
  while (read(in, &c, 1) == 1) {
    if (c != '\n') {
      cmd += c;
      continue;
    }
    if (cmd == "measure") reply(measureSelf(*engine));
    if (cmd == "quit") break;
    cmd.clear();
  }
  engine->Stop();
  std::filesystem::remove_all(home);
  _exit(0);
}

// Opens kIdlePhones connections with open and reports the heap and
// resident size the child gained per connection.
template <class Open>
void measureIdle(benchmark::State& state, Open open, bool registers) {
  Child& ch = child();
  net::io_context io;
  for (auto _ : state) {
    // Warm up: the first handshake issues the leaf, pools fill.
    for (int i = 0; i < 10; i++) runHere(io, phoneConnect(ch.port))->next_layer().close();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long heap0 = 0, rss0 = 0, peers = 0;
    std::sscanf(ch.ask("measure").c_str(), "%ld %ld %ld", &heap0, &rss0, &peers);

    std::vector<std::shared_ptr<void>> conns;
    for (int i = 0; i < kIdlePhones; i++) conns.push_back(runHere(io, open(ch.port)));
    long heap1 = 0, rss1 = 0;
    for (int tries = 0; registers && tries < 100 && peers < kIdlePhones; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::sscanf(ch.ask("measure").c_str(), "%ld %ld %ld", &heap1, &rss1, &peers);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::sscanf(ch.ask("measure").c_str(), "%ld %ld %ld", &heap1, &rss1, &peers);
    if (registers && peers != kIdlePhones) state.SkipWithError("not every phone registered");
    state.counters["heap_per_conn"] = double(heap1 - heap0) / kIdlePhones;
    state.counters["rss_per_conn"] = double(rss1 - rss0) / kIdlePhones;
    conns.clear();
  }
}

void BM_IdlePhoneConnectionMemory(benchmark::State& state) {
  measureIdle(
      state, [](int port) -> net::awaitable<std::shared_ptr<void>> { co_return co_await phoneConnect(port); }, true);
}
BENCHMARK(BM_IdlePhoneConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: what a TLS connection that sends no request costs the server.
void BM_IdleTlsConnectionMemory(benchmark::State& state) {
  measureIdle(
      state,
      [](int port) -> net::awaitable<std::shared_ptr<void>> { co_return co_await tlsConnect(port, clientCtx(true)); },
      false);
}
BENCHMARK(BM_IdleTlsConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto [it, fresh] = time_.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
      for (const auto& [k, v] : r.counters) counters_[r.run_name.function_name + "." + k] = v;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = time_.find("BM_NodeConnectionSetup"), b = time_.find("BM_BareTls13Handshake");
    if (a != time_.end() && b != time_.end() && b->second > 0)
      std::printf("ratio  %-44s %.3fx  (goal <= 1.50x)\n", "connection set-up vs bare TLS 1.3 handshake",
                  a->second / b->second);
    memory("per idle phone connection", "BM_IdlePhoneConnectionMemory", "  (goal <= 30 KiB)");
    memory("per idle TLS connection (reference)", "BM_IdleTlsConnectionMemory", "");
  }

 private:
  void memory(const char* what, const std::string& run, const char* goal) {
    if (!counters_.count(run + ".heap_per_conn")) return;
    std::printf("memory %-44s %.1f KiB heap, %.1f KiB resident%s\n", what, counters_[run + ".heap_per_conn"] / 1024,
                counters_[run + ".rss_per_conn"] / 1024, goal);
  }

  std::map<std::string, double> time_, counters_;
};

}  // namespace
}  // namespace tandemly

int main(int argc, char** argv) {
  using namespace tandemly;
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    childMain(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  Child& ch = child();
  ch.pid = pid;
  ch.toChild = down[1];
  ch.fromChild = up[0];
  std::string port;
  char c;
  while (read(ch.fromChild, &c, 1) == 1 && c != '\n') port += c;
  ch.port = std::atoi(port.c_str());

  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ch.ask("quit");
  waitpid(pid, nullptr, 0);
  return 0;
}
