/*
 * Picks the X11 backend when DISPLAY is set and non-empty, otherwise a backend whose Init fails
 * with that reason.
 */
#include <cstdlib>

#include "clipboard/system_backend.h"
#include "clipboard/x11_backend_x11.h"

namespace tandemly {

std::shared_ptr<ClipboardBackend> newSystemClipboardBackend() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return std::make_shared<UnavailableBackend>(Error("x11: no display (DISPLAY is not set)"));
  return std::make_shared<X11Backend>();
}

}  // namespace tandemly
