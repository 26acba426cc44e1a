#pragma once
// Pairing links: an HTTPS address of a computer of the group with the group
// key and the computer's name in the fragment, for example
//   https://192.168.1.5:47823/#k=family+key&n=%D0%9A%D1%83%D1%85%D0%BD%D1%8F
//
// The fragment carries ONE layer of escapes: the pair list "k=<key>&n=<name>"
// in form encoding (application/x-www-form-urlencoded: letters, digits and
// "-_.~" as they are, a space as "+", every other UTF-8 byte as "%XX"). It is
// not percent-encoded once more, so a reader form-decodes the raw fragment
// once: parsePairingLink here, URLSearchParams(location.hash.slice(1)) in
// the phone app. ARCHITECTURE.md states the same rule for the phone app.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ca_net.h"
#include "core/error.h"

namespace tandemly {

inline constexpr std::string_view kPairingNoKeyError = "сначала задайте секретный ключ";
inline constexpr std::string_view kPairingNoNetworkError = "нет подключения к сети";
inline constexpr std::string_view kNotALinkError = "не похоже на ссылку Tandemly";
inline constexpr std::string_view kLinkWithoutKeyError = "в ссылке нет ключа — скопируйте её целиком";

// What a pairing link carries.
struct PairingLink {
  std::string key;
  std::string name;     // empty when the link has none
  std::string address;  // "host:port", an IPv6 host in square brackets

  bool operator==(const PairingLink&) const = default;
};

// Form encoding of one value, uppercase hex digits.
std::string formEncode(std::string_view text);
// Decodes "+" and "%XX"; a "%" not followed by two hex digits is an error.
// Other bytes, raw UTF-8 included, pass through.
Result<std::string> formDecode(std::string_view text);

// "k=" + key + "&n=" + name, both form-encoded.
std::string pairingFragment(std::string_view key, std::string_view name);

// One link per address, in the given order except that every address equal
// to primary moves to the front (a stable reordering).
std::vector<std::string> pairingLinksFor(std::string_view key, std::string_view name, int port,
                                         std::vector<IpAddr> addresses, std::optional<IpAddr> primary);

// Reads a pasted link. Blanks around it are ignored; scheme and path are not
// looked at. Errors carry kNotALinkError (no URL with a host) or
// kLinkWithoutKeyError (no fragment pair list with a non-empty "k").
// Without a port the address gets 47823.
Result<PairingLink> parsePairingLink(std::string_view text);

}  // namespace tandemly
