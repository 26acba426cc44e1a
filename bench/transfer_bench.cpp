// File transfer on loopback: a 1 GiB blob from its owner to a fetching
// computer (FetchBlob into a file), the same blob through a relaying
// computer to a phone-like client that opens the chunks into a file, and a
// 1 GiB upload in 1 MiB sealed PUTs on one keep-alive connection. Engines
// run in this process with real TLS; each run also reports the growth of
// the process's resident memory while it ran (peak minus start).
//
// Reference, measured in the same run: nginx (Debian's nginx-light, which
// scripts/deps.sh installs), started and stopped here on 127.0.0.1 with
// TLS 1.3 only and one worker. It serves the same file to the same client
// (raw bytes into a file), stores 1 MiB PUTs (its DAV module writes each to
// a file of its own, so that 1 GiB stays on disk as with our upload) and,
// as a second reference, discards 1 MiB POSTs. The relayed fetch and its
// reference also run with a client that drops what it receives: writing
// 1 GiB into new page-cache pages costs this machine's kernel seconds at
// times, which swamps the servers' part. The upload client seals
// every chunk for both servers, as a phone does.
// Goals: direct >= 0.8x, relay >= 0.5x, upload >= 0.7x the reference's
// throughput; memory growth <= 4 MiB. Ratios are printed after the table.
// Without nginx the reference runs are skipped with a message.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/ca.h"
#include "bench_engine.h"
#include "core/engine.h"
#include "core/https_client.h"
#include "core/random.h"
#include "core/tls_socket.h"

namespace tandemly {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace beast = boost::beast;

constexpr const char* kGroup = "transfer benchmark group";
constexpr int64_t kBlobSize = int64_t(1) << 30;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
const std::string kBlobID = "00112233445566778899aabbccddeeff";

int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Peak resident memory over a stretch of work, sampled every 2 ms.
class MemoryWatch {
 public:
  MemoryWatch() : start_(residentBytes()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<int64_t>(peak_, residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Growth in bytes from the start to the peak.
  int64_t Finish() {
    stop_ = true;
    thread_.join();
    return std::max<int64_t>(peak_, residentBytes()) - start_;
  }

 private:
  int64_t start_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<Engine> startEngine(const std::string& id, const std::string& name) {
  return startBenchEngine(id, name, kGroup, Level::Warn);
}

std::string addrOf(const Engine& e) { return "127.0.0.1:" + std::to_string(e.Port()); }

// A blob of 1 GiB on disk, written once; the page cache then serves it to
// both us and nginx.
fs::path blobFile(const fs::path& dir) {
  fs::path p = dir / "files" / "blob.bin";
  if (fs::exists(p)) return p;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  for (int64_t i = 0; i < kBlobSize / int64_t(buf.size()); i++) {
    for (size_t k = 0; k < buf.size(); k += 64) buf[k] = char(i * 7 + k);
    out.write(buf.data(), std::streamsize(buf.size()));
  }
  return p;
}

// Owner A, relay B and fetcher C; B and C have dialled A.
struct Setup {
  fs::path dir;
  std::shared_ptr<const Cipher> cipher = *NewCipher(kGroup);
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<Engine> a = startEngine("00000000000000a1", "owner"), b = startEngine("00000000000000b2", "relay"),
                          c = startEngine("00000000000000c3", "fetcher");
  std::vector<std::future<DialResult>> dials;
  fs::path blob;

  explicit Setup(fs::path d) : dir(std::move(d)) {
    blob = blobFile(dir);
    a->Node->SetBlobSource([p = blob.string()](const std::string& id) -> std::pair<std::string, bool> {
      return {p, id == kBlobID};
    });
    a->SetUploadHandler([](Upload u) { fs::remove(u.Path); });
    dials.push_back(net::co_spawn(io, b->Node->Dial(addrOf(*a)), net::use_future));
    dials.push_back(net::co_spawn(io, c->Node->Dial(addrOf(*a)), net::use_future));
    while (!(b->Node->IsConnected("00000000000000a1") && c->Node->IsConnected("00000000000000a1")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Setup() {
    a->Stop();
    b->Stop();
    c->Stop();
    work.reset();
    thread.join();
  }
};

fs::path benchDir() {
  static fs::path d = fs::temp_directory_path() / ("tandemly-transfer-bench-" + randomHex(6));
  return d;
}

Setup& setup() {
  static Setup s(benchDir());
  return s;
}

// A GET whose body goes into a file (none: read and dropped): raw, or
// opened chunk by chunk.
net::awaitable<Status> download(std::shared_ptr<HttpsClient> client, std::string addr, std::string target,
                                fs::path dest, const Cipher* openWith) {
  auto abort = std::make_shared<AbortSwitch>();
  auto res = co_await client->Get(std::move(addr), std::move(target), abort);
  if (!res) co_return fail(res.error());
  if ((*res)->Status() != 200) co_return fail("status " + (*res)->StatusLine());
  std::ofstream out;
  if (!dest.empty()) out.open(dest, std::ios::binary | std::ios::trunc);
  Bytes buf(openWith ? size_t(kSealedChunk) : size_t(kBlobChunk)), plain;
  for (int64_t index = 0, left = kBlobSize; left > 0; index++) {
    size_t plainLen = size_t(std::min(left, kBlobChunk));
    if (openWith) {
      std::span<uint8_t> chunk(buf.data(), plainLen + kSealOverhead);
      if (auto st = co_await (*res)->ReadFull(chunk); !st) co_return st;
      if (auto st = openWith->OpenChunk(kBlobID, index, chunk, plain); !st) co_return st;
      if (out.is_open()) out.write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    } else {
      std::span<uint8_t> chunk(buf.data(), plainLen);
      if (auto st = co_await (*res)->ReadFull(chunk); !st) co_return st;
      if (out.is_open()) out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
    }
    left -= int64_t(plainLen);
  }
  if (out.is_open()) {
    out.close();
    if (!out) co_return fail("write failed");
  }
  co_return Status{};
}

// One request with body (may be null) on a kept-alive connection; the
// answer's status.
net::awaitable<Result<unsigned>> exchange(TlsSocket& tls, beast::flat_buffer& buf, http::verb m, std::string t,
                                          Bytes* body) {
  http::request<http::buffer_body> req(m, t, 11);
  req.set(http::field::host, "127.0.0.1");
  req.body().data = body ? body->data() : nullptr;
  req.body().size = body ? body->size() : 0;
  req.body().more = false;
  req.content_length(body ? body->size() : 0);
  auto [ec, n] = co_await http::async_write(tls, req, kUseTuple);
  if (ec) co_return fail("write: " + ec.message());
  http::response<http::string_body> res;
  std::tie(ec, n) = co_await http::async_read(tls, buf, res, kUseTuple);
  if (ec) co_return fail("read: " + ec.message());
  co_return res.result_int();
}

// 1 GiB in 1 MiB requests on one keep-alive connection, each answered
// before the next goes (as the phone sends them). Every chunk is sealed by
// the client, as a phone does, for the reference too, so that both servers
// get the same client and the same bytes. uploadID: PUT to
// /upload/<id>/<index> and finish; else each goes to target with method.
net::awaitable<Status> upload(int port, http::verb method, std::string target, const Cipher* sealWith,
                              std::string uploadID) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  tcp::endpoint at(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto [cec] = co_await s.async_connect(at, kUseTuple);
  if (cec) co_return fail("connect: " + cec.message());
  static SslCtxPtr ctx = std::move(*makeClientTlsContext());
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_connect_state(ssl.get());
  TlsSocket tls(std::move(s), std::move(ssl));
  if (auto [ec] = co_await tls.async_handshake(kUseTuple); ec) co_return fail("tls: " + ec.message());
  beast::flat_buffer buf;
  Bytes plain(static_cast<size_t>(kBlobChunk));
  Bytes sealed;
  for (int64_t i = 0; i < kBlobSize / kBlobChunk; i++) {
    plain[size_t(i) % plain.size()] = uint8_t(i);
    Bytes* body = &plain;
    std::string t = target;
    if (auto at = t.find("{i}"); at != std::string::npos) t.replace(at, 3, std::to_string(i));
    if (auto st = sealWith->SealChunk(uploadID.empty() ? "reference" : uploadID, i, plain, sealed); !st) co_return st;
    body = &sealed;
    if (!uploadID.empty()) t = "/upload/" + uploadID + "/" + std::to_string(i);
    auto status = co_await exchange(tls, buf, method, std::move(t), body);
    if (!status) co_return fail(status.error());
    if (*status >= 300) co_return fail("status " + std::to_string(*status) + " at chunk " + std::to_string(i));
  }
  if (!uploadID.empty()) {
    std::string t = "/upload/" + uploadID + "/done?size=" + std::to_string(kBlobSize) + "&name=bench.bin";
    auto status = co_await exchange(tls, buf, http::verb::post, std::move(t), nullptr);
    if (!status || *status != 204) co_return fail("finish failed");
  }
  tls.close();
  co_return Status{};
}

// ---- nginx, started and stopped by the benchmark ----

class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir / "nginx") {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0 && !fs::exists("/usr/sbin/nginx")) {
      error_ = "nginx not installed (scripts/deps.sh installs nginx-light); reference skipped";
      return;
    }
    fs::create_directories(dir_ / "up");
    std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
                     "-keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(mk.c_str()) != 0) {
      error_ = "openssl req failed";
      return;
    }
    port_ = freePort();
    std::ofstream conf(dir_ / "nginx.conf");
    std::string d = dir_.string();
    conf << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
         << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path "
         << d << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    ssl_certificate " << cert
         << ";\n    ssl_certificate_key " << key << ";\n    ssl_protocols TLSv1.3;\n"
         << "    keepalive_requests 100000;\n    client_max_body_size 2m;\n    client_body_buffer_size 2m;\n"
         << "    location /files/ { alias " << (dir / "files").string() << "/; }\n"
         << "    location /up/ { root " << d << "; dav_methods PUT; }\n"
         << "    location = /discard { return 204; }\n  }\n}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-g", "daemon off; master_process off;",
             (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !listening(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!listening()) error_ = "nginx did not start; see " + d + "/error.log";
    FILE* f = std::fopen(cert.c_str(), "r");
    if (f) {
      cert_.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
      std::fclose(f);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  X509* cert() const { return cert_.get(); }

 private:
  static int freePort() {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }
  bool listening() const {
    net::io_context io;
    tcp::socket s(io);
    error_code ec;
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
    return !ec;
  }
  fs::path dir_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
  X509Ptr cert_;
};

Nginx& nginx() {
  static Nginx n(benchDir());
  return n;
}

template <class T>
T runOn(Setup& s, net::awaitable<T> aw) {
  return net::co_spawn(s.io, std::move(aw), net::use_future).get();
}

void finish(benchmark::State& state, MemoryWatch& mem) {
  state.counters["mem_growth_MiB"] = double(mem.Finish()) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlobSize);
}

void BM_DirectFetch1GiB(benchmark::State& state) {
  auto& s = setup();
  fs::path dest = s.dir / "fetched.bin";
  MemoryWatch mem;
  for (auto _ : state) {
    auto st = s.c->FetchBlob({}, "00000000000000a1", kBlobID, kBlobSize, nullptr, dest);
    if (!st) state.SkipWithError(st.error().text().c_str());
    fs::remove(dest);
  }
  finish(state, mem);
}

// dest: the client's file, or none to drop what it received.
void relayFetch(benchmark::State& state, fs::path dest) {
  auto& s = setup();
  auto ca = groupCA(*s.cipher, "");
  auto client = HttpsClient::New((*ca)->Cert());
  std::string target = "/blob/" + kBlobID + "?owner=00000000000000a1";
  MemoryWatch mem;
  for (auto _ : state) {
    auto st = runOn(s, download(*client, addrOf(*s.b), target, dest, s.cipher.get()));
    if (!st) state.SkipWithError(st.error().text().c_str());
    if (!dest.empty()) fs::remove(dest);
  }
  finish(state, mem);
}

void BM_RelayFetch1GiB(benchmark::State& state) { relayFetch(state, setup().dir / "relayed.bin"); }
void BM_RelayFetch1GiBDropped(benchmark::State& state) { relayFetch(state, {}); }

void BM_Upload1GiB(benchmark::State& state) {
  auto& s = setup();
  MemoryWatch mem;
  for (auto _ : state) {
    std::string id = randomHex(16);
    auto st = runOn(s, upload(s.a->Port(), http::verb::put, "", s.cipher.get(), id));
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  finish(state, mem);
}

void refNginxGet(benchmark::State& state, fs::path dest) {
  auto& s = setup();
  auto& n = nginx();
  if (!n.error().empty()) return state.SkipWithError(n.error().c_str());
  auto client = HttpsClient::New(n.cert());
  MemoryWatch mem;
  for (auto _ : state) {
    auto st = runOn(s, download(*client, "127.0.0.1:" + std::to_string(n.port()), "/files/blob.bin", dest, nullptr));
    if (!st) state.SkipWithError(st.error().text().c_str());
    if (!dest.empty()) fs::remove(dest);
  }
  finish(state, mem);
}

void BM_RefNginxGet1GiB(benchmark::State& state) { refNginxGet(state, setup().dir / "nginx-fetched.bin"); }
void BM_RefNginxGet1GiBDropped(benchmark::State& state) { refNginxGet(state, {}); }

void BM_RefNginxPut1GiB(benchmark::State& state) {
  auto& s = setup();
  auto& n = nginx();
  if (!n.error().empty()) return state.SkipWithError(n.error().c_str());
  MemoryWatch mem;
  for (auto _ : state) {
    auto st = runOn(s, upload(n.port(), http::verb::put, "/up/chunk-{i}.bin", s.cipher.get(), ""));
    if (!st) state.SkipWithError(st.error().text().c_str());
    for (const auto& f : fs::directory_iterator(benchDir() / "nginx" / "up")) fs::remove(f.path());
  }
  finish(state, mem);
}

void BM_RefNginxPostDiscard1GiB(benchmark::State& state) {
  auto& s = setup();
  auto& n = nginx();
  if (!n.error().empty()) return state.SkipWithError(n.error().c_str());
  MemoryWatch mem;
  for (auto _ : state) {
    auto st = runOn(s, upload(n.port(), http::verb::post, "/discard", s.cipher.get(), ""));
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  finish(state, mem);
}

// Repetitions run in random interleaving (see main), so that a busy
// moment of a shared machine does not fall on one side only.
BENCHMARK(BM_RefNginxGet1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_DirectFetch1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RelayFetch1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RefNginxGet1GiBDropped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RelayFetch1GiBDropped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RefNginxPut1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RefNginxPostDiscard1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Upload1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// Fastest repetition of each, then the ratios of throughput.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto& name = r.run_name.function_name;
      double ms = r.GetAdjustedRealTime();
      if (!best_.count(name) || ms < best_[name]) best_[name] = ms;
      if (auto it = r.counters.find("mem_growth_MiB"); it != r.counters.end())
        mem_[name] = std::max(mem_[name], it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* what, const char* ours, const char* ref, const char* goal) {
      auto a = best_.find(ours), b = best_.find(ref);
      if (a == best_.end() || b == best_.end() || a->second <= 0) return;
      std::printf("ratio  %-40s %.3fx  (%.0f vs %.0f MB/s; goal %s)\n", what, b->second / a->second,
                  kBlobSize / a->second / 1e3, kBlobSize / b->second / 1e3, goal);
    };
    ratio("direct fetch vs nginx GET", "BM_DirectFetch1GiB", "BM_RefNginxGet1GiB", ">= 0.8x");
    ratio("relayed fetch vs nginx GET", "BM_RelayFetch1GiB", "BM_RefNginxGet1GiB", ">= 0.5x");
    ratio("relayed fetch vs nginx GET, both dropped", "BM_RelayFetch1GiBDropped", "BM_RefNginxGet1GiBDropped",
          ">= 0.5x");
    ratio("upload vs nginx PUT (stored)", "BM_Upload1GiB", "BM_RefNginxPut1GiB", ">= 0.7x");
    ratio("upload vs nginx POST (discarded)", "BM_Upload1GiB", "BM_RefNginxPostDiscard1GiB", ">= 0.7x");
    for (const auto& [name, mib] : mem_)
      std::printf("memory %-40s %+.1f MiB at most  (goal <= 4 MiB)\n", name.c_str(), mib);
  }

 private:
  std::map<std::string, double> best_, mem_;
};

}  // namespace
}  // namespace tandemly

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path home = tandemly::benchDir() / "home";
  fs::create_directories(home);
  setenv("TANDEMLY_HOME", home.c_str(), 1);
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  tandemly::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tandemly::benchDir(), ec);
  return 0;
}
