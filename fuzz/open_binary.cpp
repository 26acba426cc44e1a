// Cipher::OpenBinary: binary frames as they arrive, and any plaintext sealed
// in a valid frame.
#include "fuzz/fuzz_support.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Cipher& c = fuzz::cipher();
  std::span<const uint8_t> rest(data + 1, size - 1);
  Result<Message> m = fail("unset");
  if (data[0] == fuzz::kPlaintext) {
    m = c.OpenBinary(fuzz::sealRaw(rest));
    if (m) {
      // Data is what follows the header: the plaintext's tail.
      fuzz::check(m->Data.size() <= rest.size() - 4, "payload longer than the plaintext");
      fuzz::check(std::equal(m->Data.begin(), m->Data.end(), rest.end() - m->Data.size()), "payload differs");
    }
  } else {
    m = c.OpenBinary(rest);
  }
  if (m) {
    auto again = c.SealBinary(*m);
    fuzz::check(again.has_value(), "SealBinary of an opened message failed");
    auto reopened = c.OpenBinary(*again);
    fuzz::check(reopened && *reopened == *m, "SealBinary/OpenBinary round trip changed the message");
  }
  return 0;
}
