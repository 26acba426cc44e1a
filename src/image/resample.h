#pragma once
// Picture scaling.
#include "image/picture.h"

namespace tandemly {

// Scales src to width x height with the Catmull-Rom cubic kernel (stretched
// when shrinking, so every source pixel contributes) and composites the
// result over opaque white: transparent areas turn white, the output is
// opaque. width and height must be positive.
Picture scaleOverWhite(const Picture& src, int width, int height);

}  // namespace tandemly
