// Cipher::Open: text envelopes as they arrive, and any plaintext sealed in a
// valid envelope.
#include "fuzz/fuzz_support.h"

using namespace tandemly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no mode byte, so there is nothing to test.
  if (size == 0) return 0;
  const Cipher& c = fuzz::cipher();
  std::span<const uint8_t> rest(data + 1, size - 1);
  Result<Message> m = fail("unset");
  // In plaintext mode the rest is sealed under the fixed nonce and wrapped in a text envelope: the
  // first 12 sealed bytes go to "n" in base64, and the ciphertext with its tag goes to "c".
  if (data[0] == fuzz::kPlaintext) {
    Bytes sealed = fuzz::sealRaw(rest);
    std::string frame = "{\"n\":\"" + base64Encode(std::span(sealed).first(12)) + "\",\"c\":\"" +
                        base64Encode(std::span(sealed).subspan(12)) + "\"}";
    m = c.Open(frame);
    auto direct = parseMessage(asText(rest));
    // Opening must accept exactly what parseMessage accepts, and its error must be parseMessage's
    // text behind "bad message: ".
    fuzz::check(m.has_value() == direct.has_value(), "Open and parseMessage disagree");
    if (!m) fuzz::check(m.error().text() == "bad message: " + direct.error().text(), "unwrapped message error");
  } else {
    m = c.Open(asText(rest));
  }
  // Whatever opens, in either mode, must seal again and reopen to an equal message.
  if (m) {
    auto again = c.Seal(*m);
    fuzz::check(again.has_value(), "Seal of an opened message failed");
    auto reopened = c.Open(*again);
    fuzz::check(reopened && *reopened == *m, "Seal/Open round trip changed the message");
  }
  return 0;
}
