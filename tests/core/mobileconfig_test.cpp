/*
 * Tests the plist profile that mobileconfig builds from a group's certificate authority. The same
 * group key must give byte-identical output, and another key must give different payload UUIDs.
 * The checks cover the header, the identifiers, the UUID form, the certificate payload and the XML
 * escaping of the consent text, plus the uuidFromBytes and xmlEscape helpers.
 */
#include "core/mobileconfig.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/ca.h"

namespace tandemly {
namespace {

// The static cache builds each key's authority once per process. The dereferences assume that
// NewCipher and groupCA both succeed.
std::shared_ptr<certAuthority> caOf(const std::string& key) {
  static std::map<std::string, std::shared_ptr<certAuthority>> cache;
  auto& ca = cache[key];
  if (!ca) ca = *groupCA(**NewCipher(key), "");
  return ca;
}

// Collects every PayloadUUID value in document order; the tests expect exactly two per profile.
std::vector<std::string> uuids(const std::string& profile) {
  std::vector<std::string> out;
  std::regex re("<key>PayloadUUID</key><string>([^<]*)</string>");
  for (std::sregex_iterator it(profile.begin(), profile.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

TEST(Mobileconfig, SameGroupSameBytesOtherGroupOtherIds) {
  auto one = caOf("mobile group one")->mobileconfig();
  // This one is built fresh rather than taken from the cache, so equality shows the output is
  // reproducible, not that the same object was reused.
  auto again = (*groupCA(**NewCipher("mobile group one"), ""))->mobileconfig();
  auto other = caOf("mobile group two")->mobileconfig();
  EXPECT_EQ(one, again);
  auto u1 = uuids(one), u2 = uuids(other);
  ASSERT_EQ(u1.size(), 2u);
  ASSERT_EQ(u2.size(), 2u);
  EXPECT_NE(u1, u2);
  EXPECT_NE(u1[0], u1[1]);
}

TEST(Mobileconfig, Structure) {
  auto ca = caOf("mobile group one");
  std::string p = ca->mobileconfig();
  EXPECT_EQ(p.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n",
                    0),
            0u);
  std::smatch m;
  // The identifier ends in 12 lowercase hex digits, and the certificate payload's identifier is
  // the same string plus ".cert".
  ASSERT_TRUE(std::regex_search(p, m, std::regex("<key>PayloadIdentifier</key><string>(com\\.tandemly\\.ca\\.[0-9a-f]{12})</string>")));
  std::string id = m[1];
  EXPECT_NE(p.find("<key>PayloadIdentifier</key><string>" + id + ".cert</string>"), std::string::npos);
  // Uppercase version-4 form: the third group starts with 4, the fourth with 8, 9, A or B.
  for (const auto& u : uuids(p)) {
    ASSERT_TRUE(std::regex_match(u, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << u;
  }
  EXPECT_NE(p.find("<key>PayloadDisplayName</key><string>" + ca->CommonName() + "</string>"), std::string::npos);
  EXPECT_NE(p.find("<key>PayloadContent</key><data>" + base64Encode(ca->CertDER()) + "</data>"), std::string::npos);
  EXPECT_NE(p.find("<key>PayloadType</key><string>com.apple.security.root</string>"), std::string::npos);
  EXPECT_NE(p.find("<key>PayloadCertificateFileName</key><string>Tandemly.cer</string>"), std::string::npos);
  // The consent's line breaks travel as references; the guillemets as they are.
  EXPECT_NE(p.find("сертификату.&#xA;&#xA;Откройте Настройки → Основные → Об этом устройстве → Доверие сертификатам "
                   "и включите «" +
                   ca->CommonName() + "».&#xA;&#xA;Без этого"),
            std::string::npos);
  // Line breaks in the consent text must not appear raw; they travel as &#xA; references.
  EXPECT_EQ(p.find("\n\nОткройте"), std::string::npos);
  EXPECT_NE(p.find("\t<key>ConsentText</key>\n\t<dict>\n\t\t<key>default</key><string>"), std::string::npos);
}

TEST(Mobileconfig, Helpers) {
  std::array<uint8_t, 16> zeros{}, ones;
  ones.fill(0xff);
  // The version and variant bits are forced: all-zero input still yields 4 and 8, and all-ones
  // yields 4 and B, while the other bits pass through.
  EXPECT_EQ(uuidFromBytes(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(uuidFromBytes(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  // Angle brackets and ampersand become named entities, quotes and tab, LF and CR become numeric
  // references, and non-ASCII is left as it is.
  EXPECT_EQ(xmlEscape("a<b>&\"c'\t\n\r«»"), "a&lt;b&gt;&amp;&#34;c&#39;&#x9;&#xA;&#xD;«»");
}

}  // namespace
}  // namespace tandemly
