#pragma once
// The backend of the platform the program was built for; each platform's
// backend files define it.
#include <memory>

#include "clipboard/backend.h"

namespace tandemly {

std::shared_ptr<ClipboardBackend> newSystemClipboardBackend();

}  // namespace tandemly
