// Cipher::OpenChunk with any transfer ID and index; in plaintext mode the
// body is sealed first and must open only at its own position.
#include "fuzz/fuzz_support.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Cipher& c = fuzz::cipher();
  size_t idLen = data[1] % 33;
  if (size < 2 + idLen + 8) return 0;
  std::string_view id(reinterpret_cast<const char*>(data + 2), idLen);
  uint64_t raw = 0;
  for (size_t i = 0; i < 8; ++i) raw = raw << 8 | data[2 + idLen + i];
  int64_t index = int64_t(raw);
  std::span<const uint8_t> body(data + 2 + idLen + 8, size - 2 - idLen - 8);

  Bytes out;
  if (data[0] == fuzz::kPlaintext) {
    Bytes sealed;
    fuzz::check(c.SealChunk(id, index, body, sealed).has_value(), "SealChunk failed");
    fuzz::check(sealed.size() == body.size() + kSealOverhead, "sealed size");
    auto st = c.OpenChunk(id, index, sealed, out);
    fuzz::check(st && std::equal(out.begin(), out.end(), body.begin(), body.end()), "chunk round trip");
    // Another position must not open it; index + 1 wraps on purpose.
    auto moved = c.OpenChunk(id, int64_t(raw + 1), sealed, out);
    fuzz::check(!moved && moved.error().text() == "chunk does not decrypt", "chunk opened at another index");
    fuzz::check(out.empty(), "failed open left bytes behind");
  } else {
    auto st = c.OpenChunk(id, index, body, out);
    if (!st) {
      const std::string& e = st.error().text();
      fuzz::check(e == "chunk too short" || e == "chunk does not decrypt", "unexpected chunk error");
      fuzz::check((e == "chunk too short") == (body.size() < kSealOverhead), "wrong length rule");
    } else {
      fuzz::check(out.size() + kSealOverhead == body.size(), "opened size");
    }
  }
  return 0;
}
