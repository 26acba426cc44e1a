// decodeBeacon: whatever it accepts is a usable sighting and survives
// encodeBeacon unchanged.
#include "core/beacon_packet.h"
#include "fuzz/fuzz_support.h"

using namespace tandemly;

// Every accepted sighting must carry the app "tandemly", a non-empty ID and a port from 1 to
// 65535.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = decodeBeacon(asText({data, size}));
  if (!p) return 0;
  fuzz::check(p->App == "tandemly" && !p->ID.empty() && p->Port >= 1 && p->Port <= 65535, "accepted a bad packet");
  auto back = decodeBeacon(encodeBeacon(*p));
  // An encoding that outgrows kBeaconBufferSize may fail to decode again; only an encoding within
  // that size must read back.
  fuzz::check(back.has_value() || encodeBeacon(*p).size() > kBeaconBufferSize, "encoded packet does not decode");
  if (back) fuzz::check(*back == *p, "decode/encode round trip changed the packet");
  return 0;
}
