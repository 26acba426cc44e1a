/*
 * Produces deterministic P-256 ECDSA signatures and their DER form using OpenSSL bignum and curve
 * calls. Rfc6979Nonces keeps the K and V HMAC state: the first Next runs init, and each later Next
 * reseeds K and V to step past the refused candidate. signDeterministicP256 reduces the digest mod
 * n and draws candidates until one in [1, n) gives nonzero r and s, for at most 64 rounds.
 * unique_ptr deleters free the OpenSSL objects on every return path.
 */
#include "core/rfc6979.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace tandemly {
namespace {

// BN_clear_free wipes the digits before freeing, because these bignums can hold d or k.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn newBn() { return Bn(BN_new()); }
// Reads the bytes as a big-endian unsigned integer; a null result means allocation failed.
Bn bnFrom(std::span<const uint8_t> bytes) { return Bn(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr)); }

// Left-pads with zeros to 32 bytes, so r = 5 becomes 31 zero bytes and then 0x05. A value that
// needs more than 32 bytes makes BN_bn2binpad return -1, and this returns false.
bool toScalar(const BIGNUM* b, Scalar256& out) { return BN_bn2binpad(b, out.data(), int(out.size())) == 32; }

// HMAC-SHA-256 keyed with key over the concatenation of parts.
Status hmac(const Scalar256& key, std::initializer_list<std::span<const uint8_t>> parts, Scalar256& out) {
  // The parts are joined into one buffer so that a single one-shot EVP_Q_mac call covers them all.
  Bytes data;
  for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
  size_t outLen = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(),
                 out.data(), out.size(), &outLen) ||
      outLen != out.size())
    return fail("hmac failed");
  return {};
}

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

}  // namespace

Rfc6979Nonces::Rfc6979Nonces(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest) {
  std::copy(d.begin(), d.end(), d_.begin());
  std::copy(digest.begin(), digest.end(), digest_.begin());
}

// Steps b to g of section 3.2. For P-256 with SHA-256 qlen = hlen = 256, so
// bits2int is the plain big-endian reading and bits2octets one reduction.
Status Rfc6979Nonces::init() {
  auto group = p256();
  if (!group) return fail("P-256 unavailable");
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  Bn h = bnFrom(digest_);
  if (!h) return fail("bignum failed");
  // A 256-bit digest is below 2n, so one subtraction of n gives h mod n.
  if (BN_cmp(h.get(), n) >= 0 && !BN_sub(h.get(), h.get(), n)) return fail("bignum failed");
  Scalar256 h1{};
  if (!toScalar(h.get(), h1)) return fail("bignum failed");

  // Steps b and c: V is 32 bytes of 0x01 and K is 32 bytes of 0x00.
  v_.fill(0x01);
  k_.fill(0x00);
  const uint8_t zero = 0x00, one = 0x01;
  // Steps d to g: K = HMAC_K(V || sep || d || h1), then V = HMAC_K(V). This runs first with
  // separator 0x00 and then with 0x01.
  for (const uint8_t* sep : {&zero, &one}) {
    if (auto st = hmac(k_, {v_, std::span(sep, 1), d_, h1}, k_); !st) return st;
    if (auto st = hmac(k_, {v_}, v_); !st) return st;
  }
  // Set only after both rounds succeed, so after a failed init the next call runs it again from
  // the start.
  initialised_ = true;
  return {};
}

Result<Scalar256> Rfc6979Nonces::Next() {
  if (!initialised_) {
    if (auto st = init(); !st) return std::unexpected(st.error());
  }
  // drawn_ is false on the first call, so the first candidate is the plain HMAC of the state that
  // init left.
  if (drawn_) {
    // Step h.3: the previous candidate was refused.
    const uint8_t zero = 0x00;
    if (auto st = hmac(k_, {v_, std::span(&zero, 1)}, k_); !st) return std::unexpected(st.error());
    if (auto st = hmac(k_, {v_}, v_); !st) return std::unexpected(st.error());
  }
  drawn_ = true;
  // Step h.2: one HMAC output already holds qlen bits.
  if (auto st = hmac(k_, {v_}, v_); !st) return std::unexpected(st.error());
  return v_;
}

Result<EcdsaSignature> signDeterministicP256(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest) {
  auto group = p256();
  BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return fail("P-256 unavailable");
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  Bn dBn = bnFrom(d), e = bnFrom(digest);
  if (!dBn || !e) return fail("bignum failed");
  // A d outside [1, n) is refused before any nonce is derived.
  if (BN_is_zero(dBn.get()) || BN_cmp(dBn.get(), n) >= 0) return fail("private scalar out of range");
  BN_set_flags(dBn.get(), BN_FLG_CONSTTIME);
  if (!BN_nnmod(e.get(), e.get(), n, ctx.get())) return fail("bignum failed");

  Rfc6979Nonces nonces(d, digest);
  // Each round succeeds with overwhelming probability; the bound only keeps
  // a broken primitive from looping for ever.
  for (int round = 0; round < 64; round++) {
    auto candidate = nonces.Next();
    if (!candidate) return std::unexpected(candidate.error());
    Bn k = bnFrom(*candidate);
    if (!k) return fail("bignum failed");
    // After an out-of-range candidate, the next call to Next applies step h.3 first.
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0) continue;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    Point R(EC_POINT_new(group.get()));
    Bn x = newBn(), r = newBn(), kInv = newBn(), s = newBn();
    if (!R || !x || !r || !kInv || !s) return fail("bignum failed");
    if (!EC_POINT_mul(group.get(), R.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), R.get(), x.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), x.get(), n, ctx.get()))
      return fail("point multiplication failed");
    // r = 0, and s = 0 below, also move on to the next candidate.
    if (BN_is_zero(r.get())) continue;

    // s = k^-1 (e + r d) mod n
    if (!BN_mod_inverse(kInv.get(), k.get(), n, ctx.get()) || !BN_mod_mul(s.get(), r.get(), dBn.get(), n, ctx.get()) ||
        !BN_mod_add(s.get(), s.get(), e.get(), n, ctx.get()) ||
        !BN_mod_mul(s.get(), s.get(), kInv.get(), n, ctx.get()))
      return fail("bignum failed");
    if (BN_is_zero(s.get())) continue;

    EcdsaSignature sig;
    if (!toScalar(r.get(), sig.r) || !toScalar(s.get(), sig.s)) return fail("bignum failed");
    return sig;
  }
  return fail("no usable nonce");
}

Result<Bytes> ecdsaSignatureDer(const EcdsaSignature& sig) {
  // ECDSA_SIG_set0 takes r and sv only when it succeeds, so on any failure they are freed here;
  // BN_free ignores null.
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.r.data(), int(sig.r.size()), nullptr);
  BIGNUM* sv = BN_bin2bn(sig.s.data(), int(sig.s.size()), nullptr);
  if (!s || !r || !sv || !ECDSA_SIG_set0(s.get(), r, sv)) {
    BN_free(r);
    BN_free(sv);
    return fail("signature encoding failed");
  }
  // The first call, with null, gives the length. The second call writes the bytes and advances p.
  int len = i2d_ECDSA_SIG(s.get(), nullptr);
  if (len <= 0) return fail("signature encoding failed");
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (i2d_ECDSA_SIG(s.get(), &p) != len) return fail("signature encoding failed");
  return out;
}

}  // namespace tandemly
