// History thumbnails of large pictures against Pillow, measured in the same
// run: a 3840 x 2160 screenshot PNG and a 4000 x 3000 photo JPEG, each
// decoded, shrunk to fit 480 x 480 with a bicubic filter and written as
// JPEG quality 80. Goal: ours <= 1x Pillow's time.
//
// Pillow runs as a python3 subprocess (Debian's python3-pil) that times its
// own passes over the same file bytes. For the photo it is measured twice:
// decoding at full size, and with draft() at a reduced DCT scale no smaller
// than twice the target, as Pillow's own Image.thumbnail() does and as ours
// does. Rounds of both sides alternate and each side keeps its fastest pass;
// the ratio lines compare CPU time (both sides work on one thread), which
// other work on a shared machine disturbs least, and wall time beside it.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/jpeg_encode.h"
#include "image/png_codec.h"
#include "image/thumbnail.h"

namespace tandemly {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Rng {
  uint32_t s;
  uint32_t next() { return s = s * 1103515245u + 12345u, (s >> 16) & 0x7fff; }
};

// A screen capture: title bar, side panel, pages of small dark glyphs on
// light backgrounds, and a photo in a window with gradients and grain.
Picture screenshot() {
  constexpr int w = 3840, h = 2160;
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(p.stride() * h);
  Rng rnd{12345};
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p.row(y);
    bool textLine = (y % 24) >= 6 && (y % 24) < 18;
    for (int x = 0; x < w; ++x) {
      uint8_t* px = row + 4 * x;
      int r, g, b;
      if (x >= 2400 && y >= 300 && y < 1800) {
        int grain = int(rnd.next() % 9) - 4;
        r = (x - 2400) / 6 + grain + 40;
        g = (y - 300) / 6 + grain + 30;
        b = ((x + y) / 16) % 200 + grain;
      } else if (y < 60) {
        r = 32, g = 36, b = 44;
      } else if (x < 300) {
        r = g = b = 240;
      } else {
        r = g = b = 255;
        if (textLine && (x / 7 + y / 24) % 5 != 0 && (x % 7) < 5 && ((x / 7) * 31 + (y % 24) * 17) % 7 < 4)
          r = g = b = int(20 + rnd.next() % 40);
      }
      px[0] = uint8_t(std::clamp(r, 0, 255)), px[1] = uint8_t(std::clamp(g, 0, 255));
      px[2] = uint8_t(std::clamp(b, 0, 255)), px[3] = 255;
    }
  }
  return p;
}

// A camera photo: a sky gradient over a darker, textured ground, a few soft
// round shapes, and sensor noise everywhere.
Picture photo() {
  constexpr int w = 4000, h = 3000;
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(p.stride() * h);
  Rng rnd{777};
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p.row(y);
    for (int x = 0; x < w; ++x) {
      int noise = int(rnd.next() % 13) - 6;
      int r, g, b;
      if (y < 1200 + (x % 900 < 450 ? x % 450 : 450 - x % 450) / 3) {
        r = 90 + y / 20, g = 140 + y / 25, b = 230 - y / 30;  // sky
      } else {
        int texture = ((x / 3) ^ (y / 3)) % 23;
        r = 70 + texture + (x / 40) % 30, g = 95 + texture * 2, b = 40 + texture;  // ground
      }
      for (int c = 0; c < 3; ++c) {
        int cx = 800 + c * 1200, cy = 1700 + (c % 2) * 400, rad = 350 + c * 60;
        int dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy < rad * rad) {
          int shade = 255 - (dx * dx + dy * dy) * 120 / (rad * rad);
          r = (r + shade * (c == 0)) / (1 + (c == 0));
          g = (g + shade * (c == 1)) / (1 + (c == 1));
          b = (b + shade * (c == 2)) / (1 + (c == 2));
        }
      }
      uint8_t* px = row + 4 * x;
      px[0] = uint8_t(std::clamp(r + noise, 0, 255)), px[1] = uint8_t(std::clamp(g + noise, 0, 255));
      px[2] = uint8_t(std::clamp(b + noise, 0, 255)), px[3] = 255;
    }
  }
  return p;
}

// The files both sides work on, made once: the screenshot as the program
// writes clipboard pictures, the photo as a camera would (quality 92).
const Bytes& screenshotPNG() {
  static const Bytes png = *encodePNG(screenshot());
  return png;
}
const Bytes& photoJPEG() {
  static const Bytes jpeg = *encodeJPEG(photo(), 92);
  return jpeg;
}

// One side's passes: the fastest CPU time and the fastest wall time, in
// seconds.
struct Figure {
  double cpu = 1e9;
  double wall = 1e9;
  void add(double c, double w) { cpu = std::min(cpu, c), wall = std::min(wall, w); }
};

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Our passes over input, added to f.
Status oursPasses(const Bytes& input, int passes, Figure& f) {
  for (int i = 0; i < passes; ++i) {
    auto wall = Clock::now();
    double cpu = threadCpuSeconds();
    auto thumb = thumbnail(input);
    if (!thumb) return fail(thumb.error());
    benchmark::DoNotOptimize(thumb->data());
    f.add(threadCpuSeconds() - cpu, std::chrono::duration<double>(Clock::now() - wall).count());
  }
  return {};
}

// ---- reference: Pillow on the same bytes, in a python3 subprocess that
// times its own passes (after one untimed warm-up pass) ----

constexpr const char* kPillowScript = R"(
import io, sys, time
from PIL import Image
path, n, draft = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "draft"
data = open(path, "rb").read()
cpu, wall = [], []
for _ in range(n + 1):
    c, t = time.process_time(), time.perf_counter()
    im = Image.open(io.BytesIO(data))
    f = min(480 / im.width, 480 / im.height, 1)
    target = (max(1, int(im.width * f)), max(1, int(im.height * f)))
    if draft and im.format == "JPEG":
        im.draft("RGB", (target[0] * 2, target[1] * 2))
    if im.mode != "RGB":
        im = im.convert("RGB")
    im = im.resize(target, Image.BICUBIC)
    buf = io.BytesIO()
    im.save(buf, "JPEG", quality=80)
    cpu.append(time.process_time() - c)
    wall.append(time.perf_counter() - t)
print(min(cpu[1:]), min(wall[1:]))
)";

class Pillow {
 public:
  explicit Pillow(const Bytes& input) {
    std::string base = fs::temp_directory_path().string() + "/thumbnail_bench_" + std::to_string(::getpid());
    file_ = base + ".in", script_ = base + ".py";
    std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    std::ofstream(script_) << kPillowScript;
  }
  ~Pillow() {
    fs::remove(file_);
    fs::remove(script_);
  }

  Status passes(int n, bool draft, Figure& f) const {
    // Debian's interpreter: python3-pil is installed for it.
    std::string cmd = "/usr/bin/python3 " + script_ + " " + file_ + " " + std::to_string(n) + (draft ? " draft" : " full");
    FILE* pipe = ::popen(cmd.c_str(), "r");
    double cpu = 0, wall = 0;
    bool ok = pipe && std::fscanf(pipe, "%lf %lf", &cpu, &wall) == 2 && wall > 0;
    if (pipe) ::pclose(pipe);
    if (!ok) return fail("python3 with Pillow did not answer (Debian: python3-pil)");
    f.add(cpu, wall);
    return {};
  }

 private:
  std::string file_, script_;
};

// Rounds alternate between the sides, so that a burst of other work on the
// machine does not fall on one side only; each side keeps its fastest pass.
constexpr int kRounds = 6;
constexpr int kPassesPerRound = 3;

void report(benchmark::State& state, const char* what, const Figure& ours, const Figure& ref) {
  state.counters["ours_cpu_ms"] = ours.cpu * 1e3;
  state.counters["ours_wall_ms"] = ours.wall * 1e3;
  state.counters["pillow_cpu_ms"] = ref.cpu * 1e3;
  state.counters["pillow_wall_ms"] = ref.wall * 1e3;
  state.counters["ratio_cpu"] = ours.cpu / ref.cpu;
  std::printf("ratio  %-44s cpu %.1f / %.1f ms = %.3fx, wall %.1f / %.1f ms = %.3fx  (goal <= 1x)\n", what,
              ours.cpu * 1e3, ref.cpu * 1e3, ours.cpu / ref.cpu, ours.wall * 1e3, ref.wall * 1e3, ours.wall / ref.wall);
  std::fflush(stdout);
}

void BM_ScreenshotPNG(benchmark::State& state) {
  const Bytes& input = screenshotPNG();
  Pillow pillow(input);
  Figure ours, ref;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      if (auto st = oursPasses(input, kPassesPerRound, ours); !st) return state.SkipWithError(st.error().text().c_str());
      if (auto st = pillow.passes(kPassesPerRound, false, ref); !st) return state.SkipWithError(st.error().text().c_str());
    }
    state.SetIterationTime(ours.wall);
  }
  report(state, "3840x2160 screenshot PNG vs Pillow", ours, ref);
}

void BM_PhotoJPEG(benchmark::State& state) {
  const Bytes& input = photoJPEG();
  Pillow pillow(input);
  Figure ours, full, draft;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      if (auto st = oursPasses(input, kPassesPerRound, ours); !st) return state.SkipWithError(st.error().text().c_str());
      if (auto st = pillow.passes(kPassesPerRound, false, full); !st) return state.SkipWithError(st.error().text().c_str());
      if (auto st = pillow.passes(kPassesPerRound, true, draft); !st) return state.SkipWithError(st.error().text().c_str());
    }
    state.SetIterationTime(ours.wall);
  }
  report(state, "4000x3000 photo JPEG vs Pillow, full decode", ours, full);
  report(state, "4000x3000 photo JPEG vs Pillow, draft decode", ours, draft);
}

BENCHMARK(BM_ScreenshotPNG)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PhotoJPEG)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace tandemly

BENCHMARK_MAIN();
