/*
 * Builds and reads pairing links and implements the two service operations that use them. Building
 * form-encodes key and name into one fragment and prefixes it with each local address. Reading
 * goes the other way: splitUrl checks the text and splits off the raw fragment, linkAddress turns
 * the authority into "host:port", and formPairs decodes the fragment once into name/value pairs,
 * from which parsePairingLink takes the first k and n. JoinLink stores the key, turns syncing on
 * and remembers the address with an empty ID, then restarts the engine outside the service mutex.
 */
#include "service/pairing.h"

#include <algorithm>
#include <charconv>

#include "core/config.h"
#include "service/settings.h"
#include "service/sync_service.h"

namespace tandemly {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Gives -1 for any character that is not a hex digit, which unescape treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoding; in form encoding "+" stands for a space as well.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Requires two characters after the '%': for "ab%4", i = 2 and i + 2 = 4 is not below the
      // size 4, so a truncated escape fails instead of reading past the end.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%D0" gives 13 * 16 + 0 = 208 as one raw byte, so multibyte UTF-8 is rebuilt byte
      // by byte.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Characters a registered host name may hold besides escapes (RFC 3986
// reg-name: unreserved and sub-delims).
bool isRegNameChar(char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The port after the host: digits only, 1 to 65535; empty gives the default.
std::optional<int> linkPort(std::string_view text) {
  // Empty port text, from no colon or from a trailing colon as in "host:", gives kDefaultPort.
  if (text.empty()) return kDefaultPort;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars must consume the whole text, so "80x" fails; the range check rejects 0, negative
  // numbers and values such as 70000.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "host:port" of the URL's authority, or none when it holds no usable host.
std::optional<std::string> linkAddress(std::string_view authority) {
  // Everything up to the last '@' counts as user information and is dropped, so "user@host:1"
  // reads as host:1.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = authority.substr(1, close - 1), after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    auto port = linkPort(after.empty() ? after : after.substr(1));
    // A zone is written "%25zone" inside the brackets (RFC 6874).
    std::string_view ip = inside.substr(0, inside.find('%'));
    // The host keeps its zone after unescaping, so "fe80::1%25eth0" becomes "fe80::1%eth0", while
    // only "fe80::1" is parsed as an address.
    auto host = unescape(inside, false);
    if (!port || !host || !IpAddr::Parse(ip)) return std::nullopt;
    return joinHostPort(*host, *port);
  }
  std::string_view hostText = authority, portText;
  // The first colon splits host from port, so an unbracketed IPv6 literal leaves extra colons in
  // the port text and linkPort refuses it.
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    hostText = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  auto port = linkPort(portText);
  if (!port || hostText.empty()) return std::nullopt;
  // Raw text may hold only reg-name characters and '%'. After unescaping, blanks, control bytes,
  // '/', ':' and DEL are refused again, because escapes can bring them in.
  for (char c : hostText)
    if (!isRegNameChar(c) && c != '%') return std::nullopt;
  auto host = unescape(hostText, false);
  if (!host || host->empty()) return std::nullopt;
  for (char c : *host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == ':' || c == 0x7f) return std::nullopt;
  return joinHostPort(*host, *port);
}

struct SplitUrl {
  std::string address;
  std::string_view fragment;  // raw, as written in the link
};

// RFC 3986 generic syntax, as far as a link needs it: an optional scheme,
// then "//" and the authority. Control characters anywhere refuse the text.
std::optional<SplitUrl> splitUrl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  SplitUrl out;
  // The fragment is cut off first so that a '#' never reaches the scheme or authority; it stays
  // raw so that formPairs decodes it exactly once.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    out.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (!text.empty() && isAlpha(text[0])) {
    size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
      ++i;
    if (i < text.size() && text[i] == ':') text.remove_prefix(i + 1);
  }
  if (!text.starts_with("//")) return std::nullopt;
  text.remove_prefix(2);
  // The authority ends at the first '/' or '?', so path and query are never looked at.
  auto address = linkAddress(text.substr(0, text.find_first_of("/?")));
  if (!address) return std::nullopt;
  out.address = std::move(*address);
  return out;
}

// The first value of each name of a form-encoded pair list; none when an
// escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> formPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces from "&&" or a trailing '&' are skipped, and a pair without '=' gets an empty
    // value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace

// Escapes every byte outside the unreserved set as "%XX" with uppercase hex; reserving three bytes
// per input byte covers the worst case. Example: "a b/" becomes "a+b%2F".
std::string formEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 15]);
    }
  }
  return out;
}

Result<std::string> formDecode(std::string_view text) {
  auto decoded = unescape(text, true);
  if (!decoded) return fail("malformed escape in \"" + std::string(text) + "\"");
  return std::move(*decoded);
}

std::string pairingFragment(std::string_view key, std::string_view name) {
  return "k=" + formEncode(key) + "&n=" + formEncode(name);
}

std::vector<std::string> pairingLinksFor(std::string_view key, std::string_view name, int port,
                                         std::vector<IpAddr> addresses, std::optional<IpAddr> primary) {
  // stable_partition moves the addresses equal to primary to the front without reordering the
  // rest, so the first link uses the primary address.
  if (primary)
    std::stable_partition(addresses.begin(), addresses.end(), [&](const IpAddr& ip) { return ip == *primary; });
  const std::string fragment = pairingFragment(key, name);
  std::vector<std::string> links;
  links.reserve(addresses.size());
  // The fragment is built once and shared by every link, after a "/" path.
  for (const auto& ip : addresses) links.push_back("https://" + joinHostPort(ip.ToString(), port) + "/#" + fragment);
  return links;
}

Result<PairingLink> parsePairingLink(std::string_view text) {
  auto url = splitUrl(trimmed(text));
  if (!url) return fail(std::string(kNotALinkError));
  auto pairs = formPairs(url->fragment);
  if (!pairs) return fail(std::string(kLinkWithoutKeyError));
  PairingLink link;
  link.address = std::move(url->address);
  bool haveKey = false, haveName = false;
  for (auto& [name, value] : *pairs) {
    // Only the first k and the first n count; later duplicates and unknown names are ignored.
    if (name == "k" && !haveKey) {
      link.key = std::move(value);
      haveKey = true;
    } else if (name == "n" && !haveName) {
      link.name = std::move(value);
      haveName = true;
    }
  }
  // A missing or empty key gives the same error as an undecodable fragment.
  if (link.key.empty()) return fail(std::string(kLinkWithoutKeyError));
  return link;
}

// --- the service's bound operations ---

Result<std::vector<std::string>> SyncService::PairingLinks() {
  // Only the three config values are copied under the lock; the links, and the address lookups
  // behind them, are built after it is released.
  std::string key, name;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    key = cfg_.Secret;
    name = cfg_.DeviceName;
    port = cfg_.Port;
  }
  if (key.empty()) return fail(std::string(kPairingNoKeyError));
  auto links = pairingLinksFor(key, name, port, LocalIPs(), PrimaryIP());
  // When no local address is found there are no links, and this is reported as no network.
  if (links.empty()) return fail(std::string(kPairingNoNetworkError));
  return links;
}

Status SyncService::JoinLink(std::string_view text) {
  auto link = parsePairingLink(text);
  if (!link) return fail(link.error());
  Status saved;
  {
    std::lock_guard lock(mu_);
    // The key from the link replaces any key set before.
    cfg_.Secret = link->key;
    cfg_.Enabled = true;
    // The ID comes with the first handshake at that address.
    cfg_.RememberPeer({.ID = "", .Name = link->name, .Addr = link->address, .LastSeen = unixMillisNow()});
    saved = saveLocked();
  }
  // restart runs after the lock is released because it takes mu_ itself. The save status is
  // returned even when the engine fails to start; that failure appears as the state's error.
  restart();
  return saved;
}

}  // namespace tandemly
