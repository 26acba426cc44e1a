// parseDnsPacket: whatever it accepts must encode back to the same packet,
// and the responder and browser logic must cope with it.
#include "core/mdns_service.h"
#include "fuzz/fuzz_support.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = parseDnsPacket({data, size});
  if (!p) return 0;
  // Re-encoding may legitimately fail (a name compressed differently can
  // outgrow the size cap), but what it writes must read back the same.
  if (auto bytes = encodeDnsPacket(*p)) {
    auto back = parseDnsPacket(*bytes);
    fuzz::check(back.has_value(), "encoded packet does not parse");
    fuzz::check(*back == *p, "parse/encode round trip changed the packet");
  }
  static const MdnsService svc{"0123456789abcdef", {"_tandemly", "_tcp", "local"}, {"desk", "local"}, 47823,
                               {"id=0123456789abcdef", "name=desk", "group=00ff"}};
  if (auto r = mdnsAnswer(*p, svc, MdnsHostAddresses{{{10, 0, 0, 1}}, {}}))
    fuzz::check(encodeDnsPacket(*r).has_value(), "answer does not encode");
  MdnsBrowseCache cache(svc.type);
  cache.add(*p, std::chrono::steady_clock::time_point{});
  for (const auto& e : cache.takeUpdated()) fuzz::check(!e.ipv4.empty() || !e.ipv6.empty(), "entry without address");
  (void)cache.missing();
  return 0;
}
