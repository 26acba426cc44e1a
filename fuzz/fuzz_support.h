#pragma once
// Shared by the fuzz targets and by the tool that writes their seed corpora.
//
// Input layout of the opener targets: the first byte chooses the mode.
//   kRawFrame:  the rest is a frame as it would arrive from the network;
//               almost every mutation fails the tag, so this covers the
//               checks in front of decryption.
//   kPlaintext: the rest is a plaintext that the target seals first, so the
//               mutations reach the parsing behind decryption.
// The chunk target reads, after the mode byte, one byte n, a transfer ID of
// n % 33 bytes, a signed 64-bit big-endian index, then the body.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/cipher.h"

namespace tandemly::fuzz {

inline constexpr std::string_view kGroupKey = "fuzzing group key";
inline constexpr uint8_t kRawFrame = 0;
inline constexpr uint8_t kPlaintext = 1;

inline const Cipher& cipher() {
  static auto c = NewCipher(kGroupKey);
  if (!c) {
    std::fprintf(stderr, "cipher: %s\n", c.error().text().c_str());
    std::abort();
  }
  return **c;
}

// nonce | AES-256-GCM(plain) | tag under the cipher's sealing key, with a
// fixed nonce: the harness seals what the sealers never would.
inline Bytes sealRaw(std::span<const uint8_t> plain) {
  Bytes out(kSealOverhead + plain.size());
  for (size_t i = 0; i < 12; ++i) out[i] = uint8_t(0xa0 + i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, cipher().sealingKey().data(), out.data()) == 1 &&
            (plain.empty() || EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), int(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + plain.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

// An invariant the code under test broke: stop so the fuzzer keeps the input.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace tandemly::fuzz
