// The cross-implementation vectors (written by tools/make_vectors): the
// phone app checks the same file, so both sides derive and open alike.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/cipher.h"

namespace tandemly {
namespace {

class Vectors : public ::testing::Test {
 protected:
  // The file is read and parsed once for the whole suite and kept in the static file_;
  // TearDownTestSuite frees it and empties the cipher cache.
  static void SetUpTestSuite() {
    std::ifstream f(std::string(TANDEMLY_SOURCE_DIR) + "/tests/vectors/cipher.json", std::ios::binary);
    ASSERT_TRUE(f) << "cannot read tests/vectors/cipher.json";
    std::stringstream text;
    text << f.rdbuf();
    auto parsed = parseJson(text.str());
    ASSERT_TRUE(parsed) << parsed.error().text();
    file_ = new Json(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
    ciphers_.clear();
  }

  // Each list must be there and hold entries, or a broken file would pass.
  const Json& list(const char* name) {
    const Json& l = (*file_)[name];
    EXPECT_TRUE(l.is_array() && !l.empty()) << name;
    return l;
  }

  // Caches one cipher per key across all tests in the suite, so each key is derived once.
  const Cipher& cipherFor(const std::string& key) {
    auto& c = ciphers_[key];
    if (!c) {
      auto made = NewCipher(key);
      EXPECT_TRUE(made) << made.error().text();
      c = *made;
    }
    return *c;
  }

  // Bad hex records a failure and returns empty bytes, so the test goes on and reports the
  // mismatch too.
  static Bytes hex(const Json& v) {
    auto b = hexDecode(v.get<std::string>());
    EXPECT_TRUE(b) << v;
    return b ? *b : Bytes{};
  }

  static Json* file_;
  static std::map<std::string, std::shared_ptr<const Cipher>> ciphers_;
};
Json* Vectors::file_ = nullptr;
std::map<std::string, std::shared_ptr<const Cipher>> Vectors::ciphers_;

TEST_F(Vectors, GroupDerivations) {
  // The label in the file must equal the compiled constant, or the derived values would not be
  // comparable.
  EXPECT_EQ((*file_)["groupIdLabel"], std::string(kGroupIdLabel));
  for (const auto& g : list("groups")) {
    SCOPED_TRACE(g["key"].dump());
    const Cipher& c = cipherFor(g["key"]);
    EXPECT_EQ(hexEncode(c.sealingKey()), g["sealingKey"]);
    EXPECT_EQ(c.GroupID(), g["groupId"]);
    EXPECT_EQ(hexEncode(c.caSeed()), g["caSeed"]);
  }
}

TEST_F(Vectors, EnvelopesOpenToTheirJson) {
  for (const auto& e : list("envelopes")) {
    SCOPED_TRACE(e["json"].get<std::string>());
    auto m = cipherFor(e["key"]).Open(e["sealed"].get<std::string>());
    ASSERT_TRUE(m) << m.error().text();
    // Checks both directions: the opened message serialises to the listed JSON, and parsing that
    // JSON gives an equal message.
    EXPECT_EQ(messageJson(*m), e["json"]);
    EXPECT_EQ(*m, *parseMessage(e["json"].get<std::string>()));
  }
}

TEST_F(Vectors, BinaryFramesOpenToTheirJsonAndPayload) {
  for (const auto& b : list("binary")) {
    SCOPED_TRACE(b["json"].get<std::string>());
    auto m = cipherFor(b["key"]).OpenBinary(hex(b["sealed"]));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(messageJson(*m), b["json"]);
    EXPECT_EQ(m->Data, hex(b["payload"]));
  }
}

TEST_F(Vectors, ChunksOpenAtTheirPosition) {
  for (const auto& c : list("chunks")) {
    SCOPED_TRACE(c["transfer"].get<std::string>() + ":" + c["index"].dump());
    const Cipher& cipher = cipherFor(c["key"]);
    const Bytes sealed = hex(c["sealed"]);
    auto plain = cipher.OpenChunk(c["transfer"].get<std::string>(), c["index"].get<int64_t>(), sealed);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, hex(c["plain"]));
    // Opening the same bytes at index + 1 must fail, which shows each sealed chunk is bound to its
    // position.
    EXPECT_FALSE(cipher.OpenChunk(c["transfer"].get<std::string>(), c["index"].get<int64_t>() + 1, sealed));
  }
}

}  // namespace
}  // namespace tandemly
