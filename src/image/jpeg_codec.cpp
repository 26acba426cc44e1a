#include "image/jpeg_codec.h"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace tandemly {

namespace {

struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Error jpegError(tjhandle h) { return Error(std::string("jpeg: ") + tjGetErrorStr2(h)); }

}  // namespace

bool looksLikeJPEG(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

Result<Picture> decodeJPEG(std::span<const uint8_t> bytes) {
  if (!looksLikeJPEG(bytes)) return fail("jpeg: not a JPEG file");
  Handle h(tjInitDecompress());
  if (!h) return fail("jpeg: cannot start the decoder");
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // TurboJPEG takes a non-const pointer but does not write through it.
  auto* data = const_cast<unsigned char*>(bytes.data());
  if (tjDecompressHeader3(h.get(), data, static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colourspace) != 0)
    return fail(jpegError(h.get()));
  if (!pictureSizeAllowed(width, height)) return fail("jpeg: picture too large");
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
