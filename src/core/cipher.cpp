/*
 * Derives the group's keys from its shared secret and seals messages and file chunks with
 * AES-256-GCM. NewCipher stretches the secret with PBKDF2 into the sealing key, then derives a
 * group ID from that key by HMAC and a CA seed by HKDF; deriveCaKey turns the seed into a P-256
 * key pair. Each seal draws a fresh random 12-byte nonce and adds a 16-byte tag. Seal wraps text
 * in a JSON envelope, SealBinary builds a length-prefixed header and payload frame, and the chunk
 * calls bind transfer ID and index as associated data.
 */
#include "core/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

namespace tandemly {

namespace {

// Salt and iteration count are fixed, so every computer given the same secret derives the same
// key, group ID and CA key.
constexpr std::string_view kSalt = "tandemly/v1";
constexpr int kIterations = 210000;
constexpr std::string_view kCaSeedInfo = "tandemly-ca/v1";
// deriveCaKey stops after this many rehashes. A random 32-byte value falls outside the scalar
// range with a chance of about 2^-32, so the first try almost always succeeds.
constexpr int kCaKeyAttempts = 100;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Ties the sizes to the shared constants: each sealed chunk is 28 bytes longer than its text, and
// the text starts right after the 12-byte nonce.
static_assert(kNonceSize + kTagSize == kSealOverhead && kNonceSize == kChunkTextOffset);

// The order n of the NIST P-256 group, big-endian (SEC 2, section 2.4.2).
constexpr std::array<uint8_t, 32> kP256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// A wrong key, altered data and a ciphertext shorter than a tag all report this same text.
constexpr std::string_view kDecryptionFailed = "decryption failed (wrong secret?)";

// One deleter type serves every OpenSSL handle here: overload resolution picks the matching free
// function, and BIGNUMs are cleared before they are freed.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
  void operator()(EVP_PKEY_CTX* k) const { EVP_PKEY_CTX_free(k); }
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* b) const { BN_CTX_free(b); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxDeleter>;

// One AES-256-GCM operation. EVP takes int lengths, so long inputs are fed
// in pieces; GCM allows any number of updates.
class Gcm {
 public:
  Gcm() : ctx_(EVP_CIPHER_CTX_new()) {}

  // The nonce is read as the IV at GCM's default 12-byte length; seal fixes the context to
  // encryption or decryption for its whole life.
  bool start(bool seal, const EVP_CIPHER* aead, const std::array<uint8_t, 32>& key, const uint8_t* nonce) {
    if (!ctx_) return false;
    return seal ? EVP_EncryptInit_ex2(ctx_.get(), aead, key.data(), nonce, nullptr) == 1
                : EVP_DecryptInit_ex2(ctx_.get(), aead, key.data(), nonce, nullptr) == 1;
  }

  // Associated data goes through update with no output buffer. It must come before any text, and
  // it is authenticated but not encrypted.
  bool aad(std::string_view data) {
    if (data.size() > size_t(INT_MAX)) return false;
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(data.data()),
                            static_cast<int>(data.size())) == 1;
  }

  // out may equal in (in place) but must not overlap it otherwise.
  bool update(const uint8_t* in, size_t size, uint8_t* out) {
    // Pieces of 2^30 bytes fit EVP's int length. GCM outputs exactly its input length on each
    // update, which the check requires.
    constexpr size_t kPiece = size_t(1) << 30;
    while (size) {
      size_t piece = std::min(size, kPiece);
      int n = 0;
      if (EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(piece)) != 1 || size_t(n) != piece) return false;
      in += piece;
      out += piece;
      size -= piece;
    }
    return true;
  }

  // GCM's final step writes no bytes; the small buffer only satisfies the API. The tag can be read
  // only after final.
  bool finishSeal(uint8_t* tag) {
    int n = 0;
    uint8_t none[16];
    return EVP_EncryptFinal_ex(ctx_.get(), none, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag) == 1;
  }

  // False when the tag does not authenticate what was decrypted.
  bool finishOpen(const uint8_t* tag) {
    int n = 0;
    uint8_t none[16];
    // The expected tag must be set before final, which compares it; a mismatch makes final fail.
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx_.get(), none, &n) == 1;
  }

 private:
  Owned<EVP_CIPHER_CTX> ctx_;
};

// std::less orders even pointers into unrelated arrays, where built-in < is unspecified. Two
// ranges overlap when each starts before the other ends, and an empty range never overlaps.
bool overlaps(std::span<const uint8_t> a, const Bytes& b) {
  if (a.empty() || b.empty()) return false;
  std::less<const uint8_t*> lt;
  return lt(a.data(), b.data() + b.size()) && lt(b.data(), a.data() + a.size());
}

// "t1" with index 3 gives "t1:3", so a chunk moved to another index or transfer fails its tag. The
// reserve covers the ':' and up to 20 characters of a signed 64-bit number.
std::string chunkAad(std::string_view transferId, int64_t index) {
  std::string aad;
  aad.reserve(transferId.size() + 21);
  aad.append(transferId);
  aad += ':';
  aad += std::to_string(index);
  return aad;
}

// HKDF-SHA256, extract then expand, of ikm with info; the output length is out.size().
Status hkdfSha256(std::span<const uint8_t> ikm, std::string_view info, std::span<uint8_t> out) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return fail("hkdf unavailable");
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("hkdf unavailable");
  char digest[] = "SHA256";
  // No salt parameter: RFC 5869 then uses HashLen zero bytes, which is what
  // the other implementations do with an empty salt.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail("hkdf failed");
  return {};
}

// A P-256 private scalar must satisfy 1 <= d < n. For equal-length big-endian arrays, a
// lexicographic comparison is the numeric comparison.
bool validScalar(const std::array<uint8_t, 32>& d) {
  bool zero = std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(d.begin(), d.end(), kP256Order.begin(), kP256Order.end());
}

// The P-256 key pair (d, d·G) as an OpenSSL key.
Result<EvpPkeyPtr> p256KeyPair(const std::array<uint8_t, 32>& d) {
  Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // The scalar lives in OpenSSL's secure heap and is flagged constant-time before use.
  Owned<BIGNUM> priv(BN_secure_new());
  Owned<BN_CTX> bnctx(BN_CTX_secure_new());
  if (!group || !priv || !bnctx || !BN_bin2bn(d.data(), int(d.size()), priv.get()))
    return fail("cannot derive the CA key");
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
  Owned<EC_POINT> pub(EC_POINT_new(group.get()));
  std::array<uint8_t, 65> pubBytes{};
  // The public key d·G is written uncompressed as 0x04, X, Y: 1 + 32 + 32 = 65 bytes, and any
  // other length fails. EVP_PKEY_fromdata needs this point next to the private key.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, bnctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(), pubBytes.size(),
                         bnctx.get()) != pubBytes.size())
    return fail("cannot derive the CA key");

  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubBytes.data(), pubBytes.size()) != 1)
    return fail("cannot derive the CA key");
  // The parameters name the curve and hold both halves, so fromdata builds a full key pair that
  // can sign.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return fail("cannot derive the CA key");
  return EvpPkeyPtr(key);
}

}  // namespace

// Tries the seed itself, then SHA-256 of each previous candidate, until one is a valid scalar. The
// chain depends only on the seed, so every member reaches the same key. The returned CaKey holds
// its own copy of the scalar, and the local buffer is wiped on every exit.
Result<CaKey> deriveCaKey(const std::array<uint8_t, 32>& seed) {
  std::array<uint8_t, 32> candidate = seed;
  for (int attempt = 0; attempt < kCaKeyAttempts; ++attempt) {
    if (validScalar(candidate)) {
      auto key = p256KeyPair(candidate);
      if (!key) break;
      CaKey ca{candidate, std::move(*key)};
      OPENSSL_cleanse(candidate.data(), candidate.size());
      return ca;
    }
    unsigned int n = 0;
    // The digest overwrites the candidate in place; EVP_Digest reads all its input before it
    // writes the output.
    if (EVP_Digest(candidate.data(), candidate.size(), candidate.data(), &n, EVP_sha256(), nullptr) != 1) break;
  }
  OPENSSL_cleanse(candidate.data(), candidate.size());
  return fail("cannot derive the CA key");
}

// An empty or too long secret is refused before any work. The sealing key is PBKDF2-HMAC-SHA256 of
// the secret with kSalt and kIterations.
Result<std::shared_ptr<const Cipher>> NewCipher(std::string_view groupKey) {
  if (groupKey.empty()) return fail("secret is empty");
  if (groupKey.size() > size_t(INT_MAX)) return fail("secret is too long");
  std::shared_ptr<Cipher> c(new Cipher());
  if (PKCS5_PBKDF2_HMAC(groupKey.data(), int(groupKey.size()), reinterpret_cast<const uint8_t*>(kSalt.data()),
                        int(kSalt.size()), kIterations, EVP_sha256(), int(c->key_.size()), c->key_.data()) != 1)
    return fail("pbkdf2 failed");

  // The fetched cipher belongs to the Cipher and is freed in its destructor, including when a
  // later step fails and c is dropped.
  c->aead_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!c->aead_) return fail("aes-256-gcm unavailable");

  std::array<uint8_t, 32> mac{};
  size_t macLen = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, c->key_.data(), c->key_.size(),
                 reinterpret_cast<const uint8_t*>(kGroupIdLabel.data()), kGroupIdLabel.size(), mac.data(),
                 mac.size(), &macLen) ||
      macLen != mac.size())
    return fail("hmac failed");
  // The group ID is the first 8 bytes of HMAC-SHA256(key, kGroupIdLabel) in hex, 16 characters.
  c->groupID_ = hexEncode(std::span(mac).first(8));

  // The CA seed is a separate HKDF output of the sealing key, with its own info string.
  if (auto st = hkdfSha256(c->key_, kCaSeedInfo, c->caSeed_); !st) return fail(st.error());
  return std::shared_ptr<const Cipher>(std::move(c));
}

// Wipes both secrets before the memory is released.
Cipher::~Cipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(caSeed_.data(), caSeed_.size());
  EVP_CIPHER_free(aead_);
}

const std::string& Cipher::GroupID() const { return groupID_; }
const std::array<uint8_t, 32>& Cipher::caSeed() const { return caSeed_; }
const std::array<uint8_t, 32>& Cipher::sealingKey() const { return key_; }

// The key pair is derived again on each call; nothing caches it.
Result<CaKey> Cipher::caKey() const { return deriveCaKey(caSeed_); }

// The nonce is random for each message. sealed holds the ciphertext and then the tag, and both are
// base64 text in the JSON envelope.
Result<std::string> Cipher::Seal(const Message& m) const {
  std::string json = messageJson(m);
  std::array<uint8_t, kNonceSize> nonce;
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return fail("random source failed");
  Bytes sealed(json.size() + kTagSize);
  Gcm gcm;
  if (!gcm.start(true, aead_, key_, nonce.data()) ||
      !gcm.update(reinterpret_cast<const uint8_t*>(json.data()), json.size(), sealed.data()) ||
      !gcm.finishSeal(sealed.data() + json.size()))
    return fail("encryption failed");
  // Base64 needs no escaping inside a JSON string.
  return "{\"n\":\"" + base64Encode(nonce) + "\",\"c\":\"" + base64Encode(sealed) + "\"}";
}

Result<Message> Cipher::Open(std::string_view frame) const {
  auto envelope = parseJson(frame);
  if (!envelope) return failWrap("bad envelope", envelope.error());
  std::string n, c;
  for (auto st : {expectObject(*envelope, "envelope"), readField(*envelope, "n", n), readField(*envelope, "c", c)})
    if (!st) return failWrap("bad envelope", st.error());

  auto nonce = base64Decode(n);
  // A nonce of any length other than 12 bytes is refused before decryption.
  if (!nonce || nonce->size() != kNonceSize) return fail("bad nonce");
  auto sealed = base64Decode(c);
  if (!sealed) return fail("bad ciphertext");
  if (sealed->size() < kTagSize) return fail(std::string(kDecryptionFailed));

  size_t plainSize = sealed->size() - kTagSize;
  Gcm gcm;
  // Decrypted in place: the plaintext is never used unless the tag holds.
  if (!gcm.start(false, aead_, key_, nonce->data()) || !gcm.update(sealed->data(), plainSize, sealed->data()) ||
      !gcm.finishOpen(sealed->data() + plainSize))
    return fail(std::string(kDecryptionFailed));

  auto m = parseMessage(asText(std::span(*sealed).first(plainSize)));
  if (!m) return failWrap("bad message", m.error());
  return m;
}

// Frame layout: a 12-byte nonce, then the sealed part (the header length as 4 big-endian bytes,
// the header JSON, the raw payload), then a 16-byte tag. A 100-byte header with a 1000-byte
// payload gives plainSize 1104 and a 1132-byte frame.
Result<Bytes> Cipher::SealBinary(const Message& m) const {
  std::string header = messageJson(m);
  if (header.size() > UINT32_MAX) return fail("message header too large");
  size_t plainSize = 4 + header.size() + m.Data.size();
  Bytes frame;
  // Built by appending so that the large payload is copied once and never
  // zero-filled first; sealed in place behind the nonce.
  frame.reserve(kNonceSize + plainSize + kTagSize);
  frame.resize(kNonceSize);
  if (RAND_bytes(frame.data(), int(kNonceSize)) != 1) return fail("random source failed");
  uint32_t len = uint32_t(header.size());
  uint8_t lenBytes[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  frame.insert(frame.end(), lenBytes, lenBytes + 4);
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), m.Data.begin(), m.Data.end());
  // Room for the tag, which finishSeal writes.
  frame.resize(frame.size() + kTagSize);

  uint8_t* plain = frame.data() + kNonceSize;
  Gcm gcm;
  // The frame's first 12 bytes are the nonce, and the rest is encrypted where it lies.
  if (!gcm.start(true, aead_, key_, frame.data()) || !gcm.update(plain, plainSize, plain) ||
      !gcm.finishSeal(plain + plainSize))
    return fail("encryption failed");
  return frame;
}

Result<Message> Cipher::OpenBinary(std::span<const uint8_t> frame) const {
  // Fewer than 12 bytes gets its own error. From 12 to 27 bytes there is no room for a tag, which
  // reports a decryption failure.
  if (frame.size() < kNonceSize) return fail("frame too short");
  if (frame.size() < kSealOverhead) return fail(std::string(kDecryptionFailed));
  const uint8_t* nonce = frame.data();
  const uint8_t* body = frame.data() + kNonceSize;
  size_t plainSize = frame.size() - kSealOverhead;
  const uint8_t* tag = body + plainSize;

  // The length prefix and header go to small buffers and the payload
  // straight into the record, so a large picture is written only once.
  // Nothing decrypted is used before the tag has been checked.
  Gcm gcm;
  if (!gcm.start(false, aead_, key_, nonce)) return fail(std::string(kDecryptionFailed));
  uint8_t lenBytes[4] = {};
  // The length prefix is decrypted first, to find where header and payload split. With fewer than
  // 4 plaintext bytes only those are read, and the rest of lenBytes stays zero.
  size_t prefix = std::min<size_t>(4, plainSize);
  if (!gcm.update(body, prefix, lenBytes)) return fail(std::string(kDecryptionFailed));
  uint32_t len = uint32_t(lenBytes[0]) << 24 | uint32_t(lenBytes[1]) << 16 | uint32_t(lenBytes[2]) << 8 | lenBytes[3];
  // False when there is no full prefix or the stated length exceeds what follows. plainSize >= 4
  // is tested first, so plainSize - 4 cannot wrap.
  bool headerFits = plainSize >= 4 && len <= plainSize - 4;

  std::string header;
  Bytes payload;
  if (headerFits) {
    header.resize(len);
    if (!gcm.update(body + 4, len, reinterpret_cast<uint8_t*>(header.data())))
      return fail(std::string(kDecryptionFailed));
    size_t rest = plainSize - 4 - len;
    payload.resize(rest);
    if (!gcm.update(body + 4 + len, rest, payload.data())) return fail(std::string(kDecryptionFailed));
  } else if (plainSize > prefix) {
    // Only to check the tag, which decides between the two error texts.
    Bytes scratch(plainSize - prefix);
    if (!gcm.update(body + prefix, scratch.size(), scratch.data())) return fail(std::string(kDecryptionFailed));
  }
  // The tag is checked before either structural error, so a wrong key always reports a decryption
  // failure. "bad frame" and "bad frame header" mean authentic but malformed data; a plainSize of
  // 2 with a good tag gives "bad frame".
  if (!gcm.finishOpen(tag)) return fail(std::string(kDecryptionFailed));
  if (plainSize < 4) return fail("bad frame");
  if (!headerFits) return fail("bad frame header");

  auto m = parseMessage(header);
  if (!m) return failWrap("bad message", m.error());
  // The payload is attached after parsing, so parseMessage sees only the header.
  m->Data = std::move(payload);
  return m;
}

// Writes nonce, ciphertext and tag into out, plain.size() + 28 bytes. If plain lies inside out's
// buffer, resizing or writing out could move or overwrite it, so a copy is sealed instead.
Status Cipher::SealChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> plain,
                         Bytes& out) const {
  if (overlaps(plain, out)) {
    Bytes copy(plain.begin(), plain.end());
    return SealChunk(transferId, index, copy, out);
  }
  out.resize(plain.size() + kSealOverhead);
  // The nonce goes at the start of out; the ciphertext follows at kNonceSize.
  if (RAND_bytes(out.data(), int(kNonceSize)) != 1) return fail("random source failed");
  Gcm gcm;
  if (!gcm.start(true, aead_, key_, out.data()) || !gcm.aad(chunkAad(transferId, index)) ||
      !gcm.update(plain.data(), plain.size(), out.data() + kNonceSize) ||
      !gcm.finishSeal(out.data() + kNonceSize + plain.size()))
    return fail("encryption failed");
  return {};
}

// Form of the Status overload that returns a new buffer.
Result<Bytes> Cipher::SealChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> plain) const {
  Bytes out;
  if (auto st = SealChunk(transferId, index, plain, out); !st) return fail(st.error());
  return out;
}

// sealed must be nonce, ciphertext and tag, and out receives the plaintext. Overlap with out is
// handled by copying, as in SealChunk.
Status Cipher::OpenChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> sealed,
                         Bytes& out) const {
  if (sealed.size() < kSealOverhead) return fail("chunk too short");
  if (overlaps(sealed, out)) {
    Bytes copy(sealed.begin(), sealed.end());
    return OpenChunk(transferId, index, copy, out);
  }
  size_t plainSize = sealed.size() - kSealOverhead;
  out.resize(plainSize);
  Gcm gcm;
  if (!gcm.start(false, aead_, key_, sealed.data()) || !gcm.aad(chunkAad(transferId, index)) ||
      !gcm.update(sealed.data() + kNonceSize, plainSize, out.data()) ||
      !gcm.finishOpen(sealed.data() + kNonceSize + plainSize)) {
    // Unauthenticated plaintext must not reach the caller.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return fail("chunk does not decrypt");
  }
  return {};
}

// chunk must already hold 12 spare bytes, the plaintext, then 16 spare bytes. The nonce and tag
// are written into the spares, and the text is encrypted where it lies.
Status Cipher::SealChunkInPlace(std::string_view transferId, int64_t index, std::span<uint8_t> chunk) const {
  if (chunk.size() < kSealOverhead) return fail("chunk too short");
  size_t plainSize = chunk.size() - kSealOverhead;
  uint8_t* text = chunk.data() + kNonceSize;
  if (RAND_bytes(chunk.data(), int(kNonceSize)) != 1) return fail("random source failed");
  Gcm gcm;
  if (!gcm.start(true, aead_, key_, chunk.data()) || !gcm.aad(chunkAad(transferId, index)) ||
      !gcm.update(text, plainSize, text) || !gcm.finishSeal(text + plainSize))
    return fail("encryption failed");
  return {};
}

// Decrypts the text in place and returns the part of chunk that holds the plaintext. On failure
// that region is wiped before returning.
Result<std::span<uint8_t>> Cipher::OpenChunkInPlace(std::string_view transferId, int64_t index,
                                                    std::span<uint8_t> chunk) const {
  if (chunk.size() < kSealOverhead) return fail("chunk too short");
  size_t plainSize = chunk.size() - kSealOverhead;
  uint8_t* text = chunk.data() + kNonceSize;
  Gcm gcm;
  if (!gcm.start(false, aead_, key_, chunk.data()) || !gcm.aad(chunkAad(transferId, index)) ||
      !gcm.update(text, plainSize, text) || !gcm.finishOpen(text + plainSize)) {
    OPENSSL_cleanse(text, plainSize);
    return fail("chunk does not decrypt");
  }
  return chunk.subspan(kNonceSize, plainSize);
}

// Form of the Status overload that returns a new buffer; on failure no plaintext is returned.
Result<Bytes> Cipher::OpenChunk(std::string_view transferId, int64_t index, std::span<const uint8_t> sealed) const {
  Bytes out;
  if (auto st = OpenChunk(transferId, index, sealed, out); !st) return fail(st.error());
  return out;
}

}  // namespace tandemly
