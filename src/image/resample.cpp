#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tandemly {

namespace {

// One pixel's four channels in one register: the compiler turns the
// arithmetic on it into single SIMD instructions (SSE2 on x86-64, NEON on
// ARM), which is what makes shrinking a 4K screenshot cheap.
typedef float Px __attribute__((vector_size(16)));
typedef uint8_t PxBytes __attribute__((vector_size(4)));

float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// For each destination index, the first source index and the normalised
// weights of the source pixels that contribute to it.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] entries per destination index, packed
  std::vector<size_t> offset;
  int maxCount = 0;
};

Taps makeTaps(int srcSize, int dstSize) {
  Taps t;
  const double scale = static_cast<double>(srcSize) / dstSize;
  const double stretch = std::max(1.0, scale);  // widen the kernel when shrinking
  const double support = 2 * stretch;
  t.first.resize(static_cast<size_t>(dstSize));
  t.count.resize(static_cast<size_t>(dstSize));
  t.offset.resize(static_cast<size_t>(dstSize));
  for (int i = 0; i < dstSize; ++i) {
    double center = (i + 0.5) * scale - 0.5;
    int lo = std::max(0, static_cast<int>(std::ceil(center - support)));
    int hi = std::min(srcSize - 1, static_cast<int>(std::floor(center + support)));
    t.first[i] = lo;
    t.offset[i] = t.weights.size();
    float sum = 0;
    for (int s = lo; s <= hi; ++s) {
      float w = catmullRom(static_cast<float>((s - center) / stretch));
      t.weights.push_back(w);
      sum += w;
    }
    t.count[i] = hi - lo + 1;
    t.maxCount = std::max(t.maxCount, t.count[i]);
    if (sum != 0)
      for (int k = 0; k < t.count[i]; ++k) t.weights[t.offset[i] + static_cast<size_t>(k)] /= sum;
  }
  return t;
}

// Source row y as premultiplied floats, so that transparent pixels do not
// bleed their hidden colour into their neighbours.
void loadRow(const Picture& src, int y, Px* out) {
  const uint8_t* p = src.row(y);
  for (int x = 0; x < src.width; ++x, p += 4) {
    PxBytes bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    out[x] = __builtin_convertvector(bytes, Px);
    if (p[3] != 255) {
      const float a = p[3] * (1.0f / 255);
      out[x] *= Px{a, a, a, 1};
    }
  }
}

// The horizontal pass of one row. Two sums halve the chain of dependent
// additions.
void filterRow(const Px* in, const Taps& tx, int width, Px* out) {
  for (int x = 0; x < width; ++x) {
    const float* w = tx.weights.data() + tx.offset[static_cast<size_t>(x)];
    const Px* p = in + tx.first[static_cast<size_t>(x)];
    const int n = tx.count[static_cast<size_t>(x)];
    Px a = {0, 0, 0, 0}, b = {0, 0, 0, 0};
    int k = 0;
    for (; k + 1 < n; k += 2) {
      a += w[k] * p[k];
      b += w[k + 1] * p[k + 1];
    }
    if (k < n) a += w[k] * p[k];
    out[x] = a + b;
  }
}

uint8_t toByte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

}  // namespace

Picture scaleOverWhite(const Picture& src, int width, int height) {
  const Taps tx = makeTaps(src.width, width), ty = makeTaps(src.height, height);
  const size_t w = static_cast<size_t>(width);

  // Horizontally filtered source rows in a ring: each output row needs the
  // last ty.maxCount of them, so the whole intermediate picture is never
  // held.
  const int ring = ty.maxCount;
  std::vector<Px> rows(static_cast<size_t>(ring) * w), line(static_cast<size_t>(src.width)), sum(w);
  auto filtered = [&](int y) { return rows.data() + static_cast<size_t>(y % ring) * w; };
  int next = 0;  // the next source row to filter

  Picture dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(dst.stride() * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const int lo = ty.first[static_cast<size_t>(y)], n = ty.count[static_cast<size_t>(y)];
    next = std::max(next, lo);
    for (; next < lo + n; ++next) {
      loadRow(src, next, line.data());
      filterRow(line.data(), tx, width, filtered(next));
    }
    const float* wy = ty.weights.data() + ty.offset[static_cast<size_t>(y)];
    std::fill(sum.begin(), sum.end(), Px{0, 0, 0, 0});
    for (int k = 0; k < n; ++k) {
      const Px* r = filtered(lo + k);
      const float wk = wy[k];
      for (size_t x = 0; x < w; ++x) sum[x] += wk * r[x];
    }
    // Over white: colour + white * (1 - alpha), all premultiplied.
    uint8_t* out = dst.row(y);
    for (size_t x = 0; x < w; ++x, out += 4) {
      const Px c = sum[x];
      const float white = 255.0f - std::clamp(c[3], 0.0f, 255.0f);
      out[0] = toByte(c[0] + white);
      out[1] = toByte(c[1] + white);
      out[2] = toByte(c[2] + white);
      out[3] = 255;
    }
  }
  return dst;
}

}  // namespace tandemly
