/*
 * Serialises the settings form's record, checks it and normalises the manual peer list before the
 * service stores them. settingsFromJson reads each key through readField and reports the first
 * failure. checkSettings and cleanManualPeers depend only on their input.
 */
#include "service/settings.h"

#include <charconv>

#include "core/config.h"

namespace tandemly {

Json toJson(const Settings& s) {
  Json peers = Json::array();
  for (const auto& p : s.ManualPeers) peers.push_back(p);
  return Json{{"deviceName", s.DeviceName}, {"secret", s.Secret}, {"port", s.Port}, {"manualPeers", peers}};
}

Result<Settings> settingsFromJson(const Json& j) {
  if (auto st = expectObject(j, "settings"); !st) return fail(st.error());
  Settings s;
  // The initializer list performs all four reads before any status is checked; the first failure
  // in key order is the one returned.
  for (auto st : {readField(j, "deviceName", s.DeviceName), readField(j, "secret", s.Secret),
                  readField(j, "port", s.Port), readField(j, "manualPeers", s.ManualPeers)})
    if (!st) return fail(st.error());
  return s;
}

std::string trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(blanks);
  // All-blank input gives an empty string, which checkSettings then rejects as an empty name.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

Result<Settings> checkSettings(Settings s) {
  s.DeviceName = trimBlanks(s.DeviceName);
  if (s.DeviceName.empty()) return fail(std::string(kEmptyNameError));
  // Ports below 1024 are refused here, although a pasted link accepts any port from 1.
  if (s.Port < 1024 || s.Port > 65535) return fail(std::string(kPortRangeError));
  return s;
}

namespace {

// True when text splits into a host and a port the way dialing reads an
// address: "host:port" with no other colon, or "[v6]:port".
bool hasHostAndPort(std::string_view text) {
  // Splits at the last colon: "pc:80" and "[::1]:80" pass, while "::1" has port text "1" but
  // colons in its host and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  if (host.starts_with('[')) return host.ends_with(']') && host.find_first_of("[]", 1) == host.size() - 1;
  return host.find_first_of(":[]") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> cleanManualPeers(const std::vector<std::string>& peers) {
  std::vector<std::string> out;
  for (const auto& raw : peers) {
    std::string p = trimBlanks(raw);
    if (p.empty()) continue;
    if (!hasHostAndPort(p)) {
      // Example: "fe80::1" becomes "[fe80::1]:47823" and "pc" becomes "pc:47823"; a bracketed
      // "[::1]" only gets the port appended.
      if (p.find(':') != std::string::npos && !p.starts_with('[')) p = "[" + p + "]";
      p += ":" + std::to_string(kDefaultPort);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tandemly
