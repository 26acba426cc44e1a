/*
 * Checks the hex and base64 codecs: exact output for known inputs, round trips, and the exact
 * error text for each kind of rejected input.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace tandemly {
namespace {

TEST(Hex, EncodeAndDecode) {
  // Encoding is lowercase, decoding accepts either case, and empty input gives empty output in
  // both directions.
  EXPECT_EQ(hexEncode(Bytes{}), "");
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(*hexDecode("000fA5Ff"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
  EXPECT_EQ(*hexDecode(""), Bytes{});

  struct Case {
    const char* text;
    const char* want;
  } bad[] = {
      {"abc", "odd length hex text"},
      {"0g", "invalid hex digit"},
      {"0x00", "invalid hex digit"},
      {" 0", "invalid hex digit"},
  };
  // No prefix or surrounding whitespace is accepted: "0x00" fails on the x and " 0" fails on the
  // space.
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.text);
    auto r = hexDecode(tc.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
  }
}

TEST(Base64, Rfc4648Vectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(asText(*back), plain);
  }
}

TEST(Base64, EveryByteValueAndBothSpecialCharacters) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  // Lengths 256, 255 and 254 leave remainders of 1, 0 and 2 after groups of three bytes, which
  // covers two pad characters, none and one.
  for (size_t cut : {size_t(256), size_t(255), size_t(254)}) {
    Bytes part(all.begin(), all.begin() + cut);
    auto back = base64Decode(base64Encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, part);
  }
  // The bytes 0xfb 0xff give the six-bit groups 62, 63 and 60, which map to '+', '/' and '8',
  // followed by one '=' pad.
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* want;
  } bad[] = {
      {"Zg", "illegal base64 data: length is not a multiple of 4"},     // unpadded
      {"Zg=", "illegal base64 data: length is not a multiple of 4"},    // half padded
      {"Zm9vYg", "illegal base64 data: length is not a multiple of 4"}, // unpadded tail
      {"Z===", "illegal base64 data at input byte 1"},                  // too much padding
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zm8=", "illegal base64 data at input byte 2"},  // padding before the end
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // URL alphabet
      {"Zm9\n", "illegal base64 data at input byte 3"},
      {"Zm 9", "illegal base64 data at input byte 2"},
  };
  // A length that is not a multiple of four has its own message. Otherwise the error gives the
  // offset of the first byte out of place, such as the '=' at 2 in "Zg==Zm8=". Newlines and spaces
  // are rejected, not skipped.
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.text);
    auto r = base64Decode(tc.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
  }
}

}  // namespace
}  // namespace tandemly
