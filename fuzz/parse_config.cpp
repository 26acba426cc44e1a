// parseConfig: whatever it accepts must be written back by configJson in a
// form that reads to the same record.
#include "core/config.h"
#include "fuzz/fuzz_support.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = parseConfig(asText({data, size}));
  if (!c) return 0;
  std::string text = configJson(*c);
  auto back = parseConfig(text);
  fuzz::check(back.has_value(), "configJson output does not parse");
  fuzz::check(configJson(*back) == text, "config round trip changed the record");
  return 0;
}
