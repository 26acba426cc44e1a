/*
 * Builds the plist text of a configuration profile that installs one root certificate, plus the
 * two helpers it uses. Every identifier in it comes from the SHA-256 digest of the certificate
 * bytes: a reverse-domain id from its first six bytes, the profile UUID from bytes 0–15 and the
 * certificate payload UUID from bytes 16–31. The same certificate and name therefore give the same
 * text on every call. Free text goes through xmlEscape; hex-only values are inserted as they are.
 */
#include "core/mobileconfig.h"

#include <openssl/sha.h>

#include "core/ca.h"
#include "core/encoding.h"

namespace tandemly {
namespace {

// The settings path on the phone where certificate trust is switched on, shown in both the
// description and the consent text.
constexpr std::string_view kTrustPath = "Настройки → Основные → Об этом устройстве → Доверие сертификатам";

std::string upperHex(std::span<const uint8_t> bytes) {
  // High nibble first: 0x3C gives "3C".
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

}  // namespace

std::string uuidFromBytes(std::span<const uint8_t, 16> bytes) {
  std::array<uint8_t, 16> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // Forces the version nibble to 4 and the top two bits of byte 8 to 10: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  std::span<const uint8_t> s(b);
  // Byte groups of 4, 2, 2, 2 and 6 give the 8-4-4-4-12 hex digit layout.
  return upperHex(s.subspan(0, 4)) + "-" + upperHex(s.subspan(4, 2)) + "-" + upperHex(s.subspan(6, 2)) + "-" +
         upperHex(s.subspan(8, 2)) + "-" + upperHex(s.subspan(10, 6));
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  // Only ASCII values are matched, so the bytes of multi-byte UTF-8 characters, such as the
  // profile's non-ASCII text, pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string buildMobileconfig(std::string_view cn, std::span<const uint8_t> der) {
  std::array<uint8_t, 32> digest;
  SHA256(der.data(), der.size(), digest.data());
  std::string id = "com.tandemly.ca." + hexEncode(std::span(digest).first(6));
  std::string uuid = uuidFromBytes(std::span(digest).subspan<0, 16>());
  std::string certUuid = uuidFromBytes(std::span(digest).subspan<16, 16>());

  std::string name(cn);
  std::string description = "Нужен, чтобы iPhone безопасно подключался к вашим компьютерам с Tandemly. "
                            "Действует только для адресов домашней сети. После установки включите доверие: " +
                            std::string(kTrustPath) + " → «" + name + "».";
  std::string consent = "Шаг, который легко пропустить: после установки iPhone ещё не доверяет сертификату.\n\n"
                        "Откройте " +
                        std::string(kTrustPath) + " и включите «" + name + "».\n\n" +
                        "Без этого приложение Tandemly не подключится к компьютерам.";

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  out += "\t<key>PayloadType</key><string>Configuration</string>\n";
  out += "\t<key>PayloadVersion</key><integer>1</integer>\n";
  out += "\t<key>PayloadIdentifier</key><string>" + id + "</string>\n";
  out += "\t<key>PayloadUUID</key><string>" + uuid + "</string>\n";
  out += "\t<key>PayloadDisplayName</key><string>Tandemly — сертификат для iPhone</string>\n";
  out += "\t<key>PayloadDescription</key><string>" + xmlEscape(description) + "</string>\n";
  out += "\t<key>PayloadOrganization</key><string>Tandemly</string>\n";
  out += "\t<key>ConsentText</key>\n\t<dict>\n";
  out += "\t\t<key>default</key><string>" + xmlEscape(consent) + "</string>\n";
  out += "\t</dict>\n";
  out += "\t<key>PayloadContent</key>\n\t<array>\n\t\t<dict>\n";
  out += "\t\t\t<key>PayloadType</key><string>com.apple.security.root</string>\n";
  out += "\t\t\t<key>PayloadVersion</key><integer>1</integer>\n";
  out += "\t\t\t<key>PayloadIdentifier</key><string>" + id + ".cert</string>\n";
  out += "\t\t\t<key>PayloadUUID</key><string>" + certUuid + "</string>\n";
  // cn reaches the output three times, each time escaped: here, and inside description and
  // consent, which are escaped as a whole.
  out += "\t\t\t<key>PayloadDisplayName</key><string>" + xmlEscape(name) + "</string>\n";
  out += "\t\t\t<key>PayloadCertificateFileName</key><string>Tandemly.cer</string>\n";
  // The certificate goes in as base64 inside a data element, which needs no XML escaping.
  out += "\t\t\t<key>PayloadContent</key><data>" + base64Encode(der) + "</data>\n";
  out += "\t\t</dict>\n\t</array>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

std::string certAuthority::mobileconfig() const { return buildMobileconfig(commonName_, certDer_); }

}  // namespace tandemly
