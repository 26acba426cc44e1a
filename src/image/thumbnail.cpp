#include "image/thumbnail.h"

#include <algorithm>

#include "image/decode.h"
#include "image/jpeg_codec.h"
#include "image/jpeg_encode.h"
#include "image/resample.h"

namespace tandemly {

std::pair<int, int> thumbnailSize(int width, int height) {
  if (width <= kThumbnailSide && height <= kThumbnailSide) return {width, height};
  double f = std::min(static_cast<double>(kThumbnailSide) / width, static_cast<double>(kThumbnailSide) / height);
  return {std::max(1, static_cast<int>(width * f)), std::max(1, static_cast<int>(height * f))};
}

Result<Bytes> thumbnail(const Picture& picture) {
  auto [w, h] = thumbnailSize(picture.width, picture.height);
  return encodeJPEG(scaleOverWhite(picture, w, h), kThumbnailQuality);
}

Result<Bytes> thumbnail(std::span<const uint8_t> bytes) {
  if (looksLikeJPEG(bytes)) {
    // A photo is decoded at a reduced DCT scale, but never below twice the
    // thumbnail's size, so the cubic filter still does the final shrinking.
    auto header = readJPEGHeader(bytes);
    if (!header) return fail(header.error());
    auto [w, h] = thumbnailSize(header->width, header->height);
    auto photo = decodeJPEG(bytes, 2 * w, 2 * h);
    if (!photo) return fail(photo.error());
    return encodeJPEG(scaleOverWhite(*photo, w, h), kThumbnailQuality);
  }
  auto picture = decodePicture(bytes);
  if (!picture) return fail(picture.error());
  return thumbnail(*picture);
}

}  // namespace tandemly
