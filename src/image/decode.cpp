/*
 * Chooses a decoder by the leading bytes, trying PNG, then JPEG, then BMP; anything else fails.
 */
#include "image/decode.h"

#include "image/bmp.h"
#include "image/jpeg_codec.h"
#include "image/png_codec.h"

namespace tandemly {

Result<Picture> decodePicture(std::span<const uint8_t> bytes) {
  if (looksLikePNG(bytes)) return decodePNG(bytes);
  if (looksLikeJPEG(bytes)) return decodeJPEG(bytes);
  if (looksLikeBMP(bytes)) return decodeBMP(bytes);
  return fail("image: unknown format");
}

}  // namespace tandemly
