#pragma once
// The group cipher: everything derived from the group key, and the three
// sealed formats (text envelope, binary frame, sealed chunk).
//
// Thread safety: a Cipher is immutable after NewCipher and may be used from
// any number of threads at once.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/message.h"

namespace tandemly {

// The fixed 18-byte label whose HMAC under the sealing key is the group ID.
inline constexpr std::string_view kGroupIdLabel = "tandemly-group-id1";
static_assert(kGroupIdLabel.size() == 18);

// Sealing overhead of a binary frame or a sealed chunk: nonce 12 + tag 16.
inline constexpr size_t kSealOverhead = 28;
// Where the text begins in a sealed chunk: after its nonce.
inline constexpr size_t kChunkTextOffset = 12;

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The group's certificate-authority key: the P-256 scalar and the same key
// as an OpenSSL key object (private and public parts).
struct CaKey {
  std::array<uint8_t, 32> d;  // big-endian private scalar, 1 <= d < n
  EvpPkeyPtr key;
};

class Cipher {
 public:
  // The 16 lower-case hex digits that discovery announces.
  const std::string& GroupID() const;
  // Derives the CA key from the CA seed (a pure function of the group key).
  Result<CaKey> caKey() const;
  // The CA seed and the sealing key: for the cross-implementation vectors
  // and the certificate authority only. Never log them.
  const std::array<uint8_t, 32>& caSeed() const;
  const std::array<uint8_t, 32>& sealingKey() const;

  // Text envelope {"n","c"} of m's compact JSON.
  Result<std::string> Seal(const Message& m) const;
  Result<Message> Open(std::string_view frame) const;

  // Binary frame: nonce | GCM(len32be(header) | header JSON | m.Data) | tag.
  Result<Bytes> SealBinary(const Message& m) const;
  Result<Message> OpenBinary(std::span<const uint8_t> frame) const;

  // Sealed chunk bound to (transferId, index) through the additional data
  // "<transferId>:<index>". The forms with an out parameter reuse its
  // storage, which matters for the 1 MiB chunks of file transfer.
  Result<Bytes> SealChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> plain) const;
  Status SealChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> plain, Bytes& out) const;
  Result<Bytes> OpenChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> sealed) const;
  Status OpenChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> sealed, Bytes& out) const;
  // In place, without a second buffer. chunk holds the plain text from
  // offset kChunkTextOffset with room for the tag after it (plainSize +
  // kSealOverhead in all); it becomes the sealed chunk.
  Status SealChunkInPlace(std::string_view transferId, int64_t index, std::span<uint8_t> chunk) const;
  // The reverse: chunk is a sealed chunk; the answer is the plain text
  // inside it, from offset kChunkTextOffset. On failure nothing readable is left.
  Result<std::span<uint8_t>> OpenChunkInPlace(std::string_view transferId, int64_t index,
                                              std::span<uint8_t> chunk) const;

  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

 private:
  friend Result<std::shared_ptr<const Cipher>> NewCipher(std::string_view groupKey);
  Cipher() = default;

  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 32> caSeed_{};
  std::string groupID_;
  EVP_CIPHER* aead_ = nullptr;  // fetched once; AES-256-GCM
};

// The CA key of a CA seed: the first of seed, SHA-256(seed), SHA-256 of
// that, ... that is a valid P-256 scalar (1 <= d < n), at most 100 tries.
// Cipher::caKey uses it; separate so that the retry path can be tested.
Result<CaKey> deriveCaKey(const std::array<uint8_t, 32>& seed);

// Derives the sealing key (PBKDF2-HMAC-SHA-256, salt "tandemly/v1", 210000
// iterations), the group ID and the CA seed from the group key, used
// unchanged. Fails with "secret is empty" for the empty text.
Result<std::shared_ptr<const Cipher>> NewCipher(std::string_view groupKey);

}  // namespace tandemly
