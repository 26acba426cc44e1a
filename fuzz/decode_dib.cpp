// decodeDIB: whatever it accepts is within the size limits, has every pixel,
// is never fully transparent, and survives the CF_DIBV5 writer unchanged.
// Seeds: 24- and 32-bit BI_RGB, 5-6-5 and V4/V5 bitfields, a colour table,
// top-down rows, and a short header.
#include "fuzz/fuzz_support.h"
#include "image/dib.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = decodeDIB({data, size});
  if (!p) {
    fuzz::check(p.error().text().rfind("dib: ", 0) == 0, "error without the dib prefix");
    return 0;
  }
  fuzz::check(pictureSizeAllowed(p->width, p->height), "accepted a picture over the size limits");
  fuzz::check(p->pixels.size() == p->stride() * size_t(p->height), "pixel buffer of the wrong size");
  bool anyAlpha = false;
  for (size_t i = 3; i < p->pixels.size() && !anyAlpha; i += 4) anyAlpha = p->pixels[i] != 0;
  fuzz::check(anyAlpha, "fully transparent picture");
  auto block = encodeDIBV5(*p);
  fuzz::check(block.has_value(), "decoded picture does not encode");
  auto back = decodeDIB(*block);
  fuzz::check(back.has_value() && back->pixels == p->pixels, "CF_DIBV5 round trip changed the pixels");
  return 0;
}
