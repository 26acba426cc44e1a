#pragma once
// JPEG through libjpeg-turbo's TurboJPEG interface. Decoding only for now;
// thumbnails will add an encoder here.
//
// All functions are safe to call from any thread.
#include <cstdint>
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

bool looksLikeJPEG(std::span<const uint8_t> bytes);

// Decodes to opaque RGBA (the library converts YCbCr with the standard JPEG
// formula). Pictures over the size limits of picture.h are refused before
// pixels are allocated.
Result<Picture> decodeJPEG(std::span<const uint8_t> bytes);

}  // namespace tandemly
