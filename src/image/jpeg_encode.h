#pragma once
#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

// Baseline JPEG of the picture's colour (alpha is ignored), quality 1..100.
Result<Bytes> encodeJPEG(const Picture& picture, int quality);

}  // namespace tandemly
