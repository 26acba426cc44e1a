#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tandemly {

namespace {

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
    if (sum != 0)
      for (int k = 0; k < t.count[i]; ++k) t.weights[t.offset[i] + static_cast<size_t>(k)] /= sum;
  }
  return t;
}

uint8_t clampByte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Picture scaleOverWhite(const Picture& src, int width, int height) {
  const Taps tx = makeTaps(src.width, width), ty = makeTaps(src.height, height);

  // Horizontal pass on premultiplied colour, so transparent pixels do not
  // bleed their hidden colour into their neighbours.
  std::vector<float> mid(static_cast<size_t>(width) * static_cast<size_t>(src.height) * 4);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* row = src.row(y);
    float* out = mid.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      const float* w = tx.weights.data() + tx.offset[x];
      for (int k = 0; k < tx.count[x]; ++k) {
        const uint8_t* p = row + static_cast<size_t>(tx.first[x] + k) * 4;
        float pa = p[3] / 255.0f;
        r += w[k] * p[0] * pa;
        g += w[k] * p[1] * pa;
        b += w[k] * p[2] * pa;
        a += w[k] * p[3];
      }
      out[4 * x] = r;
      out[4 * x + 1] = g;
      out[4 * x + 2] = b;
      out[4 * x + 3] = a;
    }
  }

  Picture dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(dst.stride() * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    uint8_t* out = dst.row(y);
    const float* w = ty.weights.data() + ty.offset[y];
    for (int x = 0; x < width; ++x) {
      float c[4] = {0, 0, 0, 0};
      for (int k = 0; k < ty.count[y]; ++k) {
        const float* p = mid.data() + (static_cast<size_t>(ty.first[y] + k) * static_cast<size_t>(width) + x) * 4;
        for (int ch = 0; ch < 4; ++ch) c[ch] += w[k] * p[ch];
      }
      // Over white: colour + white * (1 - alpha), all premultiplied.
      float alpha = std::clamp(c[3], 0.0f, 255.0f);
      float white = 255.0f - alpha;
      out[4 * x] = clampByte(c[0] + white);
      out[4 * x + 1] = clampByte(c[1] + white);
      out[4 * x + 2] = clampByte(c[2] + white);
      out[4 * x + 3] = 255;
    }
  }
  return dst;
}

}  // namespace tandemly
