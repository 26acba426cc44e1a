#pragma once
// Picture files of any supported kind, recognised by their first bytes.
#include <cstdint>
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

// Decodes a PNG, JPEG or BMP; anything else fails with "image: unknown format".
// Thread-safe.
Result<Picture> decodePicture(std::span<const uint8_t> bytes);

}  // namespace tandemly
