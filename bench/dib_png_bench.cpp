// A 3840 x 2160 clipboard picture to PNG (DIB decode + fastest PNG encode)
// against Pillow's level-1 PNG encode of the same pixels, measured in the
// same run. Goal: ours <= 1x Pillow's time.
//
// Pillow runs as a python3 subprocess that times its own encodes; the ratio
// is printed after the table ("ratio" line).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image/dib.h"
#include "image/png_codec.h"

namespace tandemly {
namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// A screenshot-like picture: flat window areas, rows of small dark glyphs on
// light backgrounds, and a photo-like region with gradients and grain.
Picture screenshot() {
  Picture p;
  p.width = kWidth;
  p.height = kHeight;
  p.pixels.resize(p.stride() * kHeight);
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = p.row(y);
    bool textLine = (y % 24) >= 6 && (y % 24) < 18;
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* px = row + 4 * x;
      uint8_t r, g, b;
      if (x >= 2400 && y >= 300 && y < 1800) {
        // photo: smooth colour gradients with grain
        int grain = int(rnd() % 9) - 4;
        r = uint8_t(std::clamp((x - 2400) / 6 + grain + 40, 0, 255));
        g = uint8_t(std::clamp((y - 300) / 6 + grain + 30, 0, 255));
        b = uint8_t(std::clamp(((x + y) / 16) % 200 + grain, 0, 255));
      } else if (y < 60) {
        r = 32, g = 36, b = 44;  // title bar
      } else if (x < 300) {
        r = g = b = 240;  // side panel
      } else {
        r = g = b = 255;  // page
        // glyphs: 7-pixel cells, about half inked, on text lines only
        if (textLine && (x / 7 + y / 24) % 5 != 0 && ((x * 7 + (y / 24) * 13) / 7) % 3 != 0 && (x % 7) < 5 &&
            ((x / 7) * 31 + (y % 24) * 17) % 7 < 4)
          r = g = b = uint8_t(20 + rnd() % 40);
      }
      px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
    }
  }
  return p;
}

// The clipboard form: a 40-byte header, 32-bit BI_RGB, bottom row first,
// the fourth byte unused (0), as screen captures put it there.
Bytes screenshotDIB() {
  static const Bytes dib = [] {
    Bytes block = *encodeDIBV5(screenshot());
    // Turn the V5 block into a plain BITMAPINFOHEADER block with alpha 0.
    Bytes plain(40 + (block.size() - kDIBV5HeaderSize));
    std::copy(block.begin(), block.begin() + 40, plain.begin());
    plain[0] = 40;
    std::copy(block.begin() + kDIBV5HeaderSize, block.end(), plain.begin() + 40);
    for (size_t i = 40 + 3; i < plain.size(); i += 4) plain[i] = 0;
    return plain;
  }();
  return dib;
}

void BM_ClipboardDIBToPNG(benchmark::State& state) {
  const Bytes dib = screenshotDIB();
  size_t pngSize = 0;
  for (auto _ : state) {
    auto picture = decodeDIB(dib);
    if (!picture) state.SkipWithError("decode");
    auto png = encodePNG(*picture);
    if (!png) state.SkipWithError("encode");
    pngSize = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_MB"] = double(pngSize) / 1e6;
}
BENCHMARK(BM_ClipboardDIBToPNG)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ---- reference: Pillow, level 1, the same pixels as RGB (what we write
// for an opaque picture) ----

constexpr const char* kPillowScript = R"(
import io, statistics, sys, time
from PIL import Image
path, w, h, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
im = Image.frombytes("RGB", (w, h), open(path, "rb").read())
times = []
size = 0
for _ in range(n + 1):
    buf = io.BytesIO()
    t = time.perf_counter()
    im.save(buf, "PNG", compress_level=1)
    times.append(time.perf_counter() - t)
    size = buf.tell()
print(statistics.mean(times[1:]), size)
)";

void BM_PillowPNGLevel1(benchmark::State& state) {
  Picture p = screenshot();
  std::string dir = std::filesystem::temp_directory_path().string();
  std::string raw = dir + "/dib_png_bench_" + std::to_string(::getpid()) + ".rgb";
  std::string script = dir + "/dib_png_bench_" + std::to_string(::getpid()) + ".py";
  {
    std::ofstream out(raw, std::ios::binary);
    for (size_t i = 0; i < p.pixels.size(); i += 4) out.write(reinterpret_cast<const char*>(&p.pixels[i]), 3);
    std::ofstream(script) << kPillowScript;
  }
  // Debian's interpreter: python3-pil is installed for it.
  std::string cmd = "/usr/bin/python3 " + script + " " + raw + " " + std::to_string(kWidth) + " " +
                    std::to_string(kHeight) + " 8";
  for (auto _ : state) {
    FILE* pipe = ::popen(cmd.c_str(), "r");
    double seconds = 0, size = 0;
    if (!pipe || std::fscanf(pipe, "%lf %lf", &seconds, &size) != 2 || seconds <= 0) {
      if (pipe) ::pclose(pipe);
      state.SkipWithError("python3 with Pillow did not answer (Debian: python3-pil)");
      break;
    }
    ::pclose(pipe);
    state.SetIterationTime(seconds);
    state.counters["png_MB"] = size / 1e6;
  }
  std::filesystem::remove(raw);
  std::filesystem::remove(script);
}
BENCHMARK(BM_PillowPNGLevel1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        perIteration_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ours = perIteration_.find("BM_ClipboardDIBToPNG"), ref = perIteration_.find("BM_PillowPNGLevel1");
    if (ours == perIteration_.end() || ref == perIteration_.end() || ref->second == 0) return;
    std::printf("ratio  %-48s %.3fx  (goal <= 1x)\n", "3840x2160 DIB to PNG vs Pillow level-1 encode",
                ours->second / ref->second);
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace
}  // namespace tandemly

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tandemly::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
