/*
 * Encodes a Picture to JPEG through TurboJPEG, refusing sizes outside the picture.h limits before
 * the encoder starts, with 4:2:0 chroma subsampling and the accurate DCT.
 */
#include "image/jpeg_encode.h"

#include <turbojpeg.h>

#include <memory>

namespace tandemly {

Result<Bytes> encodeJPEG(const Picture& picture, int quality) {
  if (!pictureSizeAllowed(picture.width, picture.height)) return fail("jpeg: bad picture size");
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) return fail("jpeg: cannot initialise the encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // No TJFLAG_PROGRESSIVE: baseline, as every viewer reads.
  int rc = tjCompress2(handle.get(), picture.pixels.data(), picture.width, static_cast<int>(picture.stride()),
                       picture.height, TJPF_RGBA, &out, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  if (rc != 0) {
    std::string why = tjGetErrorStr2(handle.get());
    // The library may have allocated out before failing, so it is released here as well as after
    // the copy below.
    tjFree(out);
    return fail("jpeg: " + why);
  }
  Bytes bytes(out, out + size);
  tjFree(out);
  return bytes;
}

}  // namespace tandemly
