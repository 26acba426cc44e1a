// The resident memory of the program when it sits idle: the built program
// with a group key set, so the engine runs (HTTPS server, discovery on
// loopback, beacon), a clipboard on a private Xvfb, and no peers. Goal:
// VmRSS <= 20 MiB.
//
// The program is started as a user would (headless, loopback only, its own
// configuration folder), left until its resident size has not changed for
// two seconds, and then read from /proc/<pid>/status. The breakdown (heap
// and other anonymous memory, mapped files such as the program and its
// libraries) and the thread count are printed too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "../tests/clipboard/x11_display.h"
#include "../tests/support/ports.h"
#include "../tests/support/spawn.h"


namespace tandemly {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr double kGoalMiB = 20.0;

// The kB fields of /proc/<pid>/status that matter here; empty once the
// process is gone.
std::map<std::string, long> status(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key == "VmRSS" || key == "RssAnon" || key == "RssFile" || key == "RssShmem" || key == "VmHWM" ||
        key == "Threads")
      out[key] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Program {
 public:
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Starts the program against display; an empty text on success.
  std::string start(const std::string& display) {
    std::random_device rd;
    home_ = fs::temp_directory_path() / ("idle_rss_bench_" + std::to_string(rd()));
    fs::create_directories(home_);
    {
      std::ofstream cfg(home_ / "config.json");
      cfg << R"({"deviceId":"00112233445566cc","deviceName":"idle","secret":"an idle household key","port":)"
          << (port_ = testing::freeTcpPort()) << R"(,"enabled":true,"manualPeers":[]})";
    }
    fs::permissions(home_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    std::string prog = std::string(TANDEMLY_BINARY_DIR) + "/tandemly";
    std::string out = (home_ / "out.txt").string();
    pid_ = testing::spawnWithOutput(
        {prog, "--headless", "--loopback-only", "--beacon-port", std::to_string(testing::freeUdpPort())}, out,
        {"TANDEMLY_HOME=" + home_.string(), "DISPLAY=" + display});
    if (pid_ <= 0) return "cannot start " + prog;

    // Up when the page's address is printed and the engine reports itself.
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (slurp(out).find("#token=") != std::string::npos && engineListens()) return "";
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return "the program ended: " + slurp(out);
      }
    }
    return "the program did not come up: " + slurp(out);
  }

  // Waits until VmRSS has stayed the same for two seconds (at most 30).
  std::map<std::string, long> idle() {
    long last = -1;
    auto stableSince = Clock::now();
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
      auto s = status(pid_);
      if (s.empty()) return s;
      if (s["VmRSS"] != last) last = s["VmRSS"], stableSince = Clock::now();
      else if (Clock::now() - stableSince >= std::chrono::seconds(2)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status(pid_);
  }

  std::string log() const { return slurp(home_ / "tandemly.log"); }

 private:
  // The engine's HTTPS port accepts connections once it runs.
  bool engineListens() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  fs::path home_;
  pid_t pid_ = 0;
  int port_ = 0;
};

void BM_IdleRSS(benchmark::State& state) {
  auto xvfb = testing::Xvfb::Start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    Program program;
    if (auto why = program.start((*xvfb)->display()); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    auto s = program.idle();
    if (s.empty()) {
      state.SkipWithError("the program ended while idle");
      return;
    }
    double rss = double(s["VmRSS"]) / 1024;
    state.counters["VmRSS_MiB"] = rss;
    state.counters["RssAnon_MiB"] = double(s["RssAnon"]) / 1024;
    state.counters["RssFile_MiB"] = double(s["RssFile"]) / 1024;
    state.counters["VmHWM_MiB"] = double(s["VmHWM"]) / 1024;
    state.counters["threads"] = double(s["Threads"]);
    std::printf("idle program: VmRSS %.1f MiB (anonymous %.1f, files %.1f, shared %.1f), peak %.1f MiB, "
                "%ld threads; goal <= %.0f MiB: %s\n",
                rss, double(s["RssAnon"]) / 1024, double(s["RssFile"]) / 1024, double(s["RssShmem"]) / 1024,
                double(s["VmHWM"]) / 1024, s["Threads"], kGoalMiB, rss <= kGoalMiB ? "met" : "MISSED");
    std::fflush(stdout);
  }
}
BENCHMARK(BM_IdleRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandemly

BENCHMARK_MAIN();
