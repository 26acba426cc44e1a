/*
 * Plain IPv4 arithmetic over the addresses that listInterfaces reports, plus turning a host name
 * into a DNS label.
 */
#include "core/net_interfaces.h"

#include <charconv>

namespace tandemly {

std::optional<std::array<uint8_t, 4>> ipv4Of(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xFF || ip[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<std::array<uint8_t, 4>> directedBroadcast(const NetAddress& a) {
  auto ip = ipv4Of(a.ip);
  if (!ip) return std::nullopt;
  if (a.mask.size() != 4 && a.mask.size() != 16) return std::nullopt;
  size_t off = a.mask.size() - 4;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = uint8_t((*ip)[i] | ~a.mask[off + i]);
  return out;
}

std::string ipv4Text(const std::array<uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

std::optional<std::array<uint8_t, 4>> parseIpv4(const std::string& text) {
  std::array<uint8_t, 4> out{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // An empty part, as in "1..2.3", fails here; the three-digit cap rejects "0001" but accepts
    // "01", and a value past the unsigned range shows up as ec.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || v > 255 || next - p > 3) return std::nullopt;
    out[i] = uint8_t(v);
    p = next;
  }
  // Trailing text after the fourth number, as in "1.2.3.4.5", is rejected.
  if (p != end) return std::nullopt;
  return out;
}

std::vector<MulticastAddress> multicastIpv4(const std::vector<NetInterface>& ifs) {
  std::vector<MulticastAddress> out;
  for (const auto& i : ifs) {
    if (!i.up || !i.multicast || i.loopback) continue;
    for (const auto& a : i.addrs) {
      // IPv6 and IPv4-mapped addresses are skipped; a missing mask leaves mask at 0.0.0.0.
      if (a.ip.size() != 4) continue;
      MulticastAddress m;
      std::copy(a.ip.begin(), a.ip.end(), m.ip.begin());
      if (a.mask.size() == 4) std::copy(a.mask.begin(), a.mask.end(), m.mask.begin());
      m.index = i.index;
      out.push_back(m);
    }
  }
  return out;
}

std::string hostLabelFrom(std::string_view hostName) {
  // A domain part ("pc.example.org") is not ours to announce.
  hostName = hostName.substr(0, hostName.find('.'));
  std::string out;
  for (char c : hostName) {
    // The 63-byte cap counts replaced characters and is applied before trimming, so "My_PC.local"
    // becomes "My-PC" and a result can end up shorter than 63; each byte of a non-ASCII character
    // turns into its own hyphen.
    if (out.size() == 63) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(ok ? c : '-');
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "tandemly" : out;
}

}  // namespace tandemly
