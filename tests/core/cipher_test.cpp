#include "core/cipher.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace tandemly {
namespace {

// PBKDF2, HMAC and HKDF as computed by the openssl command-line tool.
constexpr const char* kKnownKey = "correct horse battery staple";
constexpr const char* kKnownSealingKey = "a0429bbf10aaa7c872b5451cd38fed26978881e1f0e72fd952765444aacbae97";
constexpr const char* kKnownGroupId = "bb783bc235f6e8f0";
constexpr const char* kKnownCaSeed = "465d121b4b2991ed3db7f7b14a4dce8a6c4b3d97e42fe4930d0fea59b5153cb8";

const Cipher& groupOne() {
  static auto c = NewCipher(kKnownKey);
  return **c;
}
const Cipher& groupTwo() {
  static auto c = NewCipher("another group");
  return **c;
}

// AES-256-GCM straight from EVP, to build frames the sealers never make.
// Returns nonce | ciphertext | tag.
Bytes rawSeal(const Cipher& c, std::span<const uint8_t> plain, std::string_view aad = {}) {
  Bytes out(12 + plain.size() + 16);
  for (size_t i = 0; i < 12; ++i) out[i] = uint8_t(i * 7 + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, c.sealingKey().data(), out.data()), 1);
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), int(aad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), int(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 12 + plain.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string rawEnvelope(const Cipher& c, std::string_view plain) {
  Bytes sealed = rawSeal(c, asBytes(plain));
  return "{\"n\":\"" + base64Encode(std::span(sealed).first(12)) + "\",\"c\":\"" +
         base64Encode(std::span(sealed).subspan(12)) + "\"}";
}

Bytes frameBody(uint32_t len, std::string_view header, std::string_view payload) {
  Bytes b = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Message pictureClip() {
  Message m;
  m.Type = "clip";
  m.ID = "0123456789abcdef01234567";
  m.From = "00112233aabbccdd";
  m.Name = "Кухня";
  m.Platform = "linux";
  m.Time = 1700000000123;
  m.Kind = "image";
  m.Width = 640;
  m.Height = 480;
  m.Size = 5;
  m.Hash = std::string(64, 'a');
  m.Thumb = {0xff, 0xd8, 0xff};
  m.Data = {1, 2, 3, 4, 5};
  return m;
}

Message textClip(std::string text = "hello") {
  Message m;
  m.Type = "clip";
  m.ID = "aaaaaaaaaaaaaaaaaaaaaaaa";
  m.From = "00112233aabbccdd";
  m.Name = "desk";
  m.Platform = "windows";
  m.Time = 42;
  m.Text = std::move(text);
  return m;
}

// ---- key derivation ----

TEST(NewCipher, EmptyKeyIsRefused) {
  auto c = NewCipher("");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "secret is empty");
}

TEST(NewCipher, DerivesTheKnownValues) {
  const Cipher& c = groupOne();
  EXPECT_EQ(hexEncode(c.sealingKey()), kKnownSealingKey);
  EXPECT_EQ(c.GroupID(), kKnownGroupId);
  EXPECT_EQ(hexEncode(c.caSeed()), kKnownCaSeed);
}

TEST(NewCipher, KeyIsUsedUnchanged) {
  // One space is a valid key and is not trimmed to the empty text; a
  // trailing blank or another case gives another group.
  auto space = NewCipher(" ");
  ASSERT_TRUE(space) << space.error().text();
  EXPECT_EQ(hexEncode((*space)->sealingKey()), "d30a80906ee265936a3aeff184f1c95b02b2e641d91eeffd590d8466a0d9857f");
  auto padded = NewCipher(std::string(kKnownKey) + " ");
  auto upper = NewCipher("Correct horse battery staple");
  ASSERT_TRUE(padded && upper);
  EXPECT_NE((*padded)->GroupID(), groupOne().GroupID());
  EXPECT_NE((*upper)->GroupID(), groupOne().GroupID());
  EXPECT_NE((*space)->GroupID(), groupOne().GroupID());
}

TEST(NewCipher, SameKeySameDerivations) {
  auto again = NewCipher(kKnownKey);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GroupID(), groupOne().GroupID());
  EXPECT_EQ((*again)->caSeed(), groupOne().caSeed());
  auto a = groupOne().caKey();
  auto b = (*again)->caKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->d, b->d);
  EXPECT_EQ(EVP_PKEY_eq(a->key.get(), b->key.get()), 1);

  EXPECT_NE(groupTwo().GroupID(), groupOne().GroupID());
  EXPECT_EQ(groupOne().GroupID().size(), 16u);
  EXPECT_EQ(groupOne().GroupID().find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- CA key ----

std::array<uint8_t, 32> fromHex(std::string_view hex) {
  auto b = hexDecode(hex);
  std::array<uint8_t, 32> a{};
  EXPECT_TRUE(b && b->size() == 32);
  if (b) std::memcpy(a.data(), b->data(), 32);
  return a;
}

std::array<uint8_t, 32> sha256(const std::array<uint8_t, 32>& in) {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The key pair signs with d and verifies with the public point, so the two
// halves belong together.
void expectWorkingKeyPair(const CaKey& ca) {
  ASSERT_TRUE(ca.key);
  EXPECT_EQ(EVP_PKEY_get_bits(ca.key.get()), 256);
  BIGNUM* priv = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(ca.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  std::array<uint8_t, 32> d{};
  BN_bn2binpad(priv, d.data(), 32);
  BN_clear_free(priv);
  EXPECT_EQ(d, ca.d);

  const std::string text = "to be signed";
  Bytes sig(128);
  size_t sigLen = sig.size();
  EVP_MD_CTX* s = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, ca.key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(s, sig.data(), &sigLen, asBytes(text).data(), text.size()), 1);
  EVP_MD_CTX_free(s);
  EVP_MD_CTX* v = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, ca.key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(v, sig.data(), sigLen, asBytes(text).data(), text.size()), 1);
  EVP_MD_CTX_free(v);
}

TEST(CaKey, CandidatesOutsideTheGroupOrderAreHashedAgain) {
  const auto zero = fromHex(std::string(64, '0'));
  const auto order = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const auto orderMinusOne = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  const auto allOnes = fromHex(std::string(64, 'f'));
  const auto one = fromHex(std::string(63, '0') + "1");
  struct Case {
    const char* name;
    std::array<uint8_t, 32> seed, want;
  } cases[] = {
      {"zero is refused", zero, sha256(zero)},
      {"n itself is refused", order, sha256(order)},
      {"above n is refused", allOnes, sha256(allOnes)},
      {"n-1 is the largest scalar", orderMinusOne, orderMinusOne},
      {"1 is the smallest scalar", one, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = deriveCaKey(c.seed);
    ASSERT_TRUE(ca) << ca.error().text();
    EXPECT_EQ(ca->d, c.want);
    expectWorkingKeyPair(*ca);
  }
}

TEST(CaKey, GroupKeyGivesItsSeedAsScalar) {
  auto ca = groupOne().caKey();
  ASSERT_TRUE(ca) << ca.error().text();
  EXPECT_EQ(ca->d, groupOne().caSeed());  // almost every seed is a valid scalar
  expectWorkingKeyPair(*ca);
}

// ---- text envelope ----

TEST(Envelope, RoundTripWithFreshNonces) {
  Message m = pictureClip();
  m.Data.clear();
  auto a = groupOne().Seal(m);
  auto b = groupOne().Seal(m);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  // {"n","c"} in that order; c is the JSON plus the tag.
  auto env = parseJson(*a);
  ASSERT_TRUE(env);
  ASSERT_EQ(env->size(), 2u);
  EXPECT_EQ(env->begin().key(), "n");
  EXPECT_EQ(base64Decode((*env)["n"].get<std::string>())->size(), 12u);
  EXPECT_EQ(base64Decode((*env)["c"].get<std::string>())->size(), messageJson(m).size() + 16);

  for (const auto& frame : {*a, *b}) {
    auto opened = groupOne().Open(frame);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, m);
  }
}

TEST(Envelope, OtherGroupCannotOpen) {
  auto sealed = groupOne().Seal(textClip());
  ASSERT_TRUE(sealed);
  auto opened = groupTwo().Open(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "decryption failed (wrong secret?)");
}

TEST(Envelope, OpenFailuresInOrder) {
  const std::string good = rawEnvelope(groupOne(), messageJson(textClip()));
  auto env = *parseJson(good);
  const std::string n = env["n"], c = env["c"];
  std::string flipped = c;
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  const std::string nonce16 = base64Encode(Bytes(16, 7));
  const std::string notJson = "hello";

  struct Case {
    const char* name;
    std::string frame;
    std::string want;
  } cases[] = {
      {"not JSON", notJson, "bad envelope: " + parseJson(notJson).error().text()},
      {"truncated JSON", good.substr(0, good.size() - 1), "bad envelope: " + parseJson(good.substr(0, good.size() - 1)).error().text()},
      {"array", "[1,2]", "bad envelope: cannot unmarshal array into envelope"},
      {"n of wrong type", "{\"n\":12,\"c\":\"" + c + "\"}",
       "bad envelope: cannot unmarshal number into field \"n\" of type string"},
      {"no members", "{}", "bad nonce"},
      {"null", "null", "bad nonce"},
      {"n of 16 bytes", "{\"n\":\"" + nonce16 + "\",\"c\":\"" + c + "\"}", "bad nonce"},
      {"n not base64", "{\"n\":\"AAAA*AAAAAAAAAAA\",\"c\":\"" + c + "\"}", "bad nonce"},
      {"n unpadded", "{\"n\":\"" + n.substr(0, 15) + "\",\"c\":\"" + c + "\"}", "bad nonce"},
      {"c with an invalid character", "{\"n\":\"" + n + "\",\"c\":\"" + c.substr(0, 4) + "!" + c.substr(5) + "\"}",
       "bad ciphertext"},
      {"c missing", "{\"n\":\"" + n + "\"}", "decryption failed (wrong secret?)"},
      {"c shorter than a tag", "{\"n\":\"" + n + "\",\"c\":\"AAAA\"}", "decryption failed (wrong secret?)"},
      {"c damaged", "{\"n\":\"" + n + "\",\"c\":\"" + flipped + "\"}", "decryption failed (wrong secret?)"},
      {"plaintext not JSON", rawEnvelope(groupOne(), "plain"), "bad message: " + parseJson("plain").error().text()},
      {"plaintext of wrong type", rawEnvelope(groupOne(), "{\"time\":\"now\"}"),
       "bad message: cannot unmarshal string into field \"time\" of type int64"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opened = groupOne().Open(tc.frame);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), tc.want);
  }
}

TEST(Envelope, ExtraMembersAreIgnored) {
  auto env = *parseJson(rawEnvelope(groupOne(), messageJson(textClip())));
  Json with = Json::object();
  with["v"] = 2;
  with["c"] = env["c"];
  with["n"] = env["n"];
  with["x"] = Json::array({1, 2});
  auto opened = groupOne().Open(dumpCompact(with));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, textClip());
}

// ---- binary frame ----

TEST(BinaryFrame, LayoutAndRoundTrip) {
  const Message m = pictureClip();
  auto frame = groupOne().SealBinary(m);
  ASSERT_TRUE(frame);
  const std::string header = messageJson(m);
  ASSERT_EQ(frame->size(), 28 + 4 + header.size() + m.Data.size());

  // Decrypting by hand shows the plaintext layout: len32be | header | data.
  Bytes plain(frame->size() - 28);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, groupOne().sealingKey().data(), frame->data()), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, frame->data() + 12, int(plain.size())), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, frame->data() + frame->size() - 16), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, frameBody(uint32_t(header.size()), header, asText(m.Data)));

  auto opened = groupOne().OpenBinary(*frame);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, m);
}

TEST(BinaryFrame, PayloadsOfEverySize) {
  for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(3) << 20}) {
    SCOPED_TRACE(size);
    Message m = pictureClip();
    m.Data.resize(size);
    for (size_t i = 0; i < size; ++i) m.Data[i] = uint8_t(i * 31);
    auto frame = groupOne().SealBinary(m);
    ASSERT_TRUE(frame);
    auto opened = groupOne().OpenBinary(*frame);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->Data, m.Data);
  }
}

TEST(BinaryFrame, OpenFailures) {
  const std::string header = messageJson(pictureClip());
  auto sealedBody = [](const Bytes& body) { return rawSeal(groupOne(), body); };
  Bytes good = *groupOne().SealBinary(pictureClip());
  Bytes damaged = good;
  damaged[20] ^= 1;

  struct Case {
    const char* name;
    Bytes frame;
    std::string want;
  } cases[] = {
      {"empty", {}, "frame too short"},
      {"11 bytes", Bytes(11), "frame too short"},
      {"12 bytes", Bytes(12), "decryption failed (wrong secret?)"},
      {"27 bytes", Bytes(27), "decryption failed (wrong secret?)"},
      {"damaged", damaged, "decryption failed (wrong secret?)"},
      {"other group", *groupTwo().SealBinary(pictureClip()), "decryption failed (wrong secret?)"},
      {"empty plaintext (28 bytes)", sealedBody({}), "bad frame"},
      {"3-byte plaintext", sealedBody({0, 0, 0}), "bad frame"},
      {"length one too large", sealedBody(frameBody(uint32_t(header.size() + 1), header, "")), "bad frame header"},
      {"length far too large", sealedBody(frameBody(0xffffffff, header, "xyz")), "bad frame header"},
      {"header not JSON", sealedBody(frameBody(3, "abc", "data")), "bad message: " + parseJson("abc").error().text()},
      {"empty header", sealedBody(frameBody(0, "", "data")), "bad message: " + parseJson("").error().text()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opened = groupOne().OpenBinary(tc.frame);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), tc.want);
  }
}

TEST(BinaryFrame, HeaderFillingThePlaintextGivesEmptyData) {
  const std::string header = messageJson(pictureClip());
  auto opened = groupOne().OpenBinary(rawSeal(groupOne(), frameBody(uint32_t(header.size()), header, "")));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->Data.empty());
  EXPECT_EQ(opened->Hash, pictureClip().Hash);
}

// ---- sealed chunk ----

TEST(Chunk, RoundTripAndBinding) {
  const Bytes plain = {'c', 'h', 'u', 'n', 'k'};
  auto sealed = groupOne().SealChunk("blob1", 3, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
  auto opened = groupOne().OpenChunk("blob1", 3, *sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  Bytes damaged = *sealed;
  damaged.back() ^= 0x80;
  struct Case {
    const char* name;
    const Cipher& cipher;
    std::string id;
    int64_t index;
    Bytes sealed;
    std::string want;
  } cases[] = {
      {"next index", groupOne(), "blob1", 4, *sealed, "chunk does not decrypt"},
      {"negative index", groupOne(), "blob1", -3, *sealed, "chunk does not decrypt"},
      {"other transfer", groupOne(), "blob2", 3, *sealed, "chunk does not decrypt"},
      {"ID and index shifted", groupOne(), "blob13", 0, *sealed, "chunk does not decrypt"},
      {"other group", groupTwo(), "blob1", 3, *sealed, "chunk does not decrypt"},
      {"damaged", groupOne(), "blob1", 3, damaged, "chunk does not decrypt"},
      {"27 bytes", groupOne(), "blob1", 3, Bytes(27), "chunk too short"},
      {"empty", groupOne(), "blob1", 3, Bytes(), "chunk too short"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.cipher.OpenChunk(tc.id, tc.index, tc.sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
  }
}

TEST(Chunk, AdditionalDataIsIdColonDecimalIndex) {
  const Bytes plain = {9, 8, 7};
  struct Case {
    std::string aad;
    std::string id;
    int64_t index;
  } cases[] = {
      {"up1:0", "up1", 0},
      {"up1:-5", "up1", -5},
      {"up1:1099511627783", "up1", (int64_t(1) << 40) + 7},
      {"up1:-9223372036854775808", "up1", std::numeric_limits<int64_t>::min()},
      {":7", "", 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.aad);
    auto opened = groupOne().OpenChunk(tc.id, tc.index, rawSeal(groupOne(), plain, tc.aad));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Chunk, EmptyChunkIs28Bytes) {
  auto sealed = groupOne().SealChunk("b", 0, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = groupOne().OpenChunk("b", 0, *sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->empty());
}

TEST(Chunk, OutParameterStorageIsReused) {
  Bytes plain(1 << 16);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
  Bytes sealed, opened;
  sealed.reserve(plain.size() + kSealOverhead);
  opened.reserve(plain.size());
  const uint8_t* sealedAt = sealed.data();
  const uint8_t* openedAt = opened.data();
  for (int64_t index = 0; index < 3; ++index) {
    ASSERT_TRUE(groupOne().SealChunk("t", index, plain, sealed));
    ASSERT_TRUE(groupOne().OpenChunk("t", index, sealed, opened));
    EXPECT_EQ(opened, plain);
  }
  EXPECT_EQ(sealed.data(), sealedAt);
  EXPECT_EQ(opened.data(), openedAt);

  // A failed open leaves no unauthenticated bytes behind.
  EXPECT_FALSE(groupOne().OpenChunk("t", 9, sealed, opened));
  EXPECT_TRUE(opened.empty());
}

TEST(Chunk, InPlaceBuffersWork) {
  const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes buf = plain;
  ASSERT_TRUE(groupOne().SealChunk("t", 1, buf, buf));
  EXPECT_EQ(buf.size(), plain.size() + kSealOverhead);
  ASSERT_TRUE(groupOne().OpenChunk("t", 1, buf, buf));
  EXPECT_EQ(buf, plain);
}

// The single-buffer forms speak the same format as the others.
TEST(Chunk, SealedAndOpenedWithinOneBuffer) {
  const Bytes plain = {'i', 'n', ' ', 'p', 'l', 'a', 'c', 'e'};
  Bytes buf(kChunkTextOffset + plain.size() + 16);
  std::copy(plain.begin(), plain.end(), buf.begin() + kChunkTextOffset);
  ASSERT_TRUE(groupOne().SealChunkInPlace("t", 2, buf));
  auto opened = groupOne().OpenChunk("t", 2, buf);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  Bytes sealed = groupOne().SealChunk("t", 5, plain).value();
  auto text = groupOne().OpenChunkInPlace("t", 5, sealed);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(Bytes(text->begin(), text->end()), plain);
  EXPECT_EQ(text->data(), sealed.data() + kChunkTextOffset);

  // A chunk that fails leaves no readable text in the buffer.
  Bytes again = groupOne().SealChunk("t", 5, plain).value();
  auto wrong = groupOne().OpenChunkInPlace("t", 6, again);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "chunk does not decrypt");
  EXPECT_EQ(Bytes(again.begin() + kChunkTextOffset, again.end() - 16), Bytes(plain.size(), 0));
  Bytes tooShort(27);
  EXPECT_FALSE(groupOne().SealChunkInPlace("t", 0, tooShort));
  EXPECT_FALSE(groupOne().OpenChunkInPlace("t", 0, tooShort));
}

}  // namespace
}  // namespace tandemly
