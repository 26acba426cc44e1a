#pragma once
#include <span>

#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

inline constexpr int kThumbnailSide = 480;
inline constexpr int kThumbnailQuality = 80;

// The size a picture of width x height shrinks to so that it fits in
// 480 x 480, keeping its proportions; never enlarged, never below 1.
std::pair<int, int> thumbnailSize(int width, int height);

// A baseline JPEG (quality 80) of the picture (PNG, JPEG or BMP), fitted in
// 480 x 480 with Catmull-Rom scaling over a white background.
Result<Bytes> thumbnail(std::span<const uint8_t> bytes);
Result<Bytes> thumbnail(const Picture& picture);

}  // namespace tandemly
