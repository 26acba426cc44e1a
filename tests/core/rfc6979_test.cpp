/*
 * Checks the deterministic nonce generator and the P-256 signer against fixed vectors. For each
 * message, the SHA-256 digest and the fixed private key go into Rfc6979Nonces, whose first Next()
 * must equal the listed k. signDeterministicP256 must then give the listed r and s, and the bytes
 * from ecdsaSignatureDer must pass OpenSSL's own verification under the matching public key. The
 * other tests pin exact DER bytes, show that two generators built from equal inputs give equal but
 * changing candidates, and show that two bad scalars are refused.
 */
#include "core/rfc6979.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "core/encoding.h"

namespace tandemly {
namespace {

// RFC 6979 appendix A.2.5: NIST P-256, SHA-256.
constexpr const char* kRfcKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Uncompressed point form: a 04 prefix byte, then the 32-byte X and the 32-byte Y, which is the
// octet string OpenSSL takes as OSSL_PKEY_PARAM_PUB_KEY.
constexpr const char* kRfcPublic =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// One case: k is the expected first nonce candidate and r, s the expected signature, all as
// lowercase hex, which is what hexEncode produces for the comparison.
struct Vector {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};
constexpr Vector kVectors[] = {
    {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

// Every input here is 64 hex digits, so the decoded bytes fill all 32 bytes of the
// zero-initialised scalar.
Scalar256 scalar(const char* hex) {
  auto b = hexDecode(hex);
  Scalar256 out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Hashes only the characters of the view, with no terminator, so "sample" is a 6-byte input.
Scalar256 sha256(std::string_view text) {
  Scalar256 out;
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

// OpenSSL's own verifier over the published public key.
bool opensslVerifies(std::span<const uint8_t> sigDer, const Scalar256& digest) {
  // The key is built from parameters: the builder becomes an OSSL_PARAM array, fromdata turns it
  // into a public-only EVP_PKEY, and a context on that key does the verifying; the objects are
  // freed in reverse order of creation.
  auto pub = hexDecode(kRfcPublic);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
  // The digest is passed already hashed, so OpenSSL checks the DER signature directly against
  // these 32 bytes; short-circuiting skips verification when init does not return 1.
  bool ok = EVP_PKEY_verify_init(vctx) == 1 &&
            EVP_PKEY_verify(vctx, sigDer.data(), sigDer.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

TEST(Rfc6979, PublishedP256Sha256Vectors) {
  Scalar256 d = scalar(kRfcKey);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.message);
    Scalar256 digest = sha256(v.message);
    Rfc6979Nonces nonces(d, digest);
    auto k = nonces.Next();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(hexEncode(*k), v.k);

    // The signer derives the same k internally, which is why its r and s can be compared with the
    // published values.
    auto sig = signDeterministicP256(d, digest);
    ASSERT_TRUE(sig.has_value()) << sig.error().text();
    EXPECT_EQ(hexEncode(sig->r), v.r);
    EXPECT_EQ(hexEncode(sig->s), v.s);

    auto der = ecdsaSignatureDer(*sig);
    ASSERT_TRUE(der.has_value());
    EXPECT_TRUE(opensslVerifies(*der, digest));
  }
}

// The "test" signature has s with a leading zero byte: DER must drop it
// rather than write a 33-byte or padded integer.
TEST(Rfc6979, DerUsesMinimalIntegers) {
  // Expected bytes: r starts with f1 (high bit set), so it gets a 00 prefix and length 0x21 = 33;
  // s starts with 01, so it keeps its 32 bytes, length 0x20; 2+33+2+32 = 69 = 0x45, the sequence
  // length.
  auto sig = signDeterministicP256(scalar(kRfcKey), sha256("test"));
  ASSERT_TRUE(sig.has_value());
  auto der = ecdsaSignatureDer(*sig);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(hexEncode(*der),
            "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
            "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
}

// Later candidates follow step h.3 (K and V advanced with a 0x00 byte), so
// they differ from the first and from each other, and stay deterministic.
TEST(Rfc6979, RetriesAreDeterministicAndDistinct) {
  Scalar256 d = scalar(kRfcKey), digest = sha256("sample");
  Rfc6979Nonces a(d, digest), b(d, digest);
  std::vector<std::string> seen;
  // Three rounds from both generators; equality at each round shows the sequence depends only on d
  // and digest.
  for (int i = 0; i < 3; i++) {
    auto ka = a.Next(), kb = b.Next();
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(*ka, *kb);
    seen.push_back(hexEncode(*ka));
  }
  // Only neighbouring candidates are compared, so the first and the third are not checked against
  // each other.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
}

TEST(Rfc6979, RefusesScalarOutOfRange) {
  Scalar256 zero{};
  Scalar256 order = scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Zero and the value in order are both refused with the same error text before any signing.
  for (const auto& d : {zero, order}) {
    auto sig = signDeterministicP256(d, sha256("sample"));
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().text(), "private scalar out of range");
  }
}

}  // namespace
}  // namespace tandemly
