#include "image/jpeg_codec.h"

#include <turbojpeg.h>

#include <memory>
#include <string>
#include <utility>

namespace tandemly {

namespace {

struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Error jpegError(tjhandle h) { return Error(std::string("jpeg: ") + tjGetErrorStr2(h)); }

// The smallest reduced size of width x height that is at least
// minWidth x minHeight; the full size when no scale is smaller or no
// minimum is given.
std::pair<int, int> scaledSize(int width, int height, int minWidth, int minHeight) {
  if (minWidth <= 0 && minHeight <= 0) return {width, height};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  std::pair<int, int> best{width, height};
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // enlarging
    int w = TJSCALED(width, f), h = TJSCALED(height, f);
    if (w >= minWidth && h >= minHeight && w < best.first) best = {w, h};
  }
  return best;
}

Result<JPEGHeader> readHeader(tjhandle h, std::span<const uint8_t> bytes) {
  if (!looksLikeJPEG(bytes)) return fail("jpeg: not a JPEG file");
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // TurboJPEG takes a non-const pointer but does not write through it.
  auto* data = const_cast<unsigned char*>(bytes.data());
  if (tjDecompressHeader3(h, data, static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colourspace) != 0)
    return fail(jpegError(h));
  // Data that ends inside the headers can come back without an error.
  if (width <= 0 || height <= 0) return fail("jpeg: no picture size in the headers");
  return JPEGHeader{width, height};
}

}  // namespace

bool looksLikeJPEG(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

Result<JPEGHeader> readJPEGHeader(std::span<const uint8_t> bytes) {
  Handle h(tjInitDecompress());
  if (!h) return fail("jpeg: cannot start the decoder");
  return readHeader(h.get(), bytes);
}

Result<Picture> decodeJPEG(std::span<const uint8_t> bytes, int minWidth, int minHeight) {
  Handle h(tjInitDecompress());
  if (!h) return fail("jpeg: cannot start the decoder");
  auto header = readHeader(h.get(), bytes);
  if (!header) return fail(header.error());
  if (!pictureSizeAllowed(header->width, header->height)) return fail("jpeg: picture too large");
  auto* data = const_cast<unsigned char*>(bytes.data());
  auto [width, height] = scaledSize(header->width, header->height, minWidth, minHeight);
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(picture.stride() * size_t(height));
  if (tjDecompress2(h.get(), data, static_cast<unsigned long>(bytes.size()), picture.pixels.data(), width,
                    int(picture.stride()), height, TJPF_RGBA, 0) != 0) {
    // A warning (for instance a truncated scan) still yields a usable picture.
    if (tjGetErrorCode(h.get()) != TJERR_WARNING) return fail(jpegError(h.get()));
  }
  return picture;
}

}  // namespace tandemly
