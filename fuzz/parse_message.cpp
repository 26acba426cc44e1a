// parseMessage: whatever it accepts must survive messageJson unchanged.
#include "fuzz/fuzz_support.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parseMessage(asText({data, size}));
  if (!m) return 0;
  // An accepted message must serialise, parse back to an equal message, and serialise again to the
  // same text.
  std::string json = messageJson(*m);
  auto back = parseMessage(json);
  fuzz::check(back.has_value(), "messageJson output does not parse");
  fuzz::check(*back == *m, "parse/serialise round trip changed the message");
  fuzz::check(messageJson(*back) == json, "serialisation not stable");
  return 0;
}
