/*
 * Models IP addresses and address ranges for certificate issuing and for finding this computer's
 * own addresses. IpAddr always holds 16 bytes, with IPv4 in its IPv4-mapped form, and IpNet counts
 * its prefix over those 16 bytes, so one masking loop serves both families. privateRanges parses a
 * fixed table once, and isPrivate tests against it. LocalIPs and dnsLabel filter the raw platform
 * facts from interfaceAddresses and osHostName, while PrimaryIP asks the system's routing through
 * a UDP socket.
 */
#include "core/ca_net.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>

namespace tandemly {
namespace {

// The ::ffff: prefix of an IPv4-mapped address; V4 writes it and IsV4 tests for it.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Accepts one to three decimal digits only, so a sign, a space or an overflow cannot get through;
// "010" reads as 10. The caller checks the range.
bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.b_.begin());
  ip.b_[12] = a, ip.b_[13] = b, ip.b_[14] = c, ip.b_[15] = d;
  return ip;
}

std::optional<IpAddr> IpAddr::FromBytes(std::span<const uint8_t> bytes) {
  // A 4-byte input goes through V4, so it compares equal to the same address given as 16 mapped
  // bytes.
  if (bytes.size() == 4) return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (bytes.size() != 16) return std::nullopt;
  IpAddr ip;
  std::copy(bytes.begin(), bytes.end(), ip.b_.begin());
  return ip;
}

// Only the plain textual forms: no shorthand such as "10.1", no zone.
std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  boost::system::error_code ec;
  // Text without ':' is taken as IPv4. Text with a colon is tried as IPv6, and a zone suffix after
  // '%' is refused before boost sees it.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = boost::asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return std::nullopt;
    auto b = v4.to_bytes();
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  auto v6 = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  auto b = v6.to_bytes();
  return FromBytes(std::span<const uint8_t>(b.data(), b.size()));
}

bool IpAddr::IsV4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), b_.begin()); }

bool IpAddr::IsLoopback() const {
  if (IsV4()) return b_[12] == 127;
  static const IpAddr v6Loopback = *FromBytes(std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return *this == v6Loopback;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (IsV4()) return b_[12] == 169 && b_[13] == 254;
  // Tests fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, which
  // covers fe80 through febf.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

std::span<const uint8_t> IpAddr::Bytes() const {
  // A mapped IPv4 address is returned as its 4 octets, the length used in certificate entries.
  if (IsV4()) return std::span<const uint8_t>(b_).subspan(12);
  return b_;
}

std::string IpAddr::ToString() const {
  if (IsV4()) return boost::asio::ip::address_v4({b_[12], b_[13], b_[14], b_[15]}).to_string();
  return boost::asio::ip::address_v6(b_).to_string();
}

std::optional<IpNet> IpNet::Parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::Parse(cidr.substr(0, slash));
  int bits = 0;
  if (!ip || !parseInt(cidr.substr(slash + 1), bits)) return std::nullopt;
  IpNet net;
  net.v4_ = ip->IsV4();
  if (bits > (net.v4_ ? 32 : 128)) return std::nullopt;
  net.bits_ = net.v4_ ? bits + 96 : bits;
  // Keep only the prefix, as a network written with host bits means the
  // same range.
  auto bytes = ip->Bytes16();
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(net.bits_ - i * 8, 0, 8);
    bytes[i] &= uint8_t(0xff00 >> keep);
  }
  net.base_ = *IpAddr::FromBytes(bytes);
  return net;
}

bool IpNet::Contains(const IpAddr& ip) const {
  // An IPv4 address never matches an IPv6 range, or the reverse, even when the masked bytes would
  // agree.
  if (ip.IsV4() != v4_) return false;
  const auto& a = ip.Bytes16();
  const auto& b = base_.Bytes16();
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    uint8_t mask = uint8_t(0xff00 >> keep);
    // base_ was already masked in Parse, so only the address side needs masking here.
    if ((a[i] & mask) != b[i]) return false;
  }
  return true;
}

// Parses each range in order. A bad entry is printed to stderr and the process aborts rather than
// returning.
std::vector<IpNet> mustCIDRs(std::initializer_list<std::string_view> cidrs) {
  std::vector<IpNet> out;
  for (auto c : cidrs) {
    auto net = IpNet::Parse(c);
    if (!net) {
      std::fprintf(stderr, "tandemly: bad built-in address range %.*s\n", int(c.size()), c.data());
      std::abort();
    }
    out.push_back(*net);
  }
  return out;
}

const std::vector<IpNet>& privateRanges() {
  // Built once, on the first call, as a function-local static. This order is also the order of the
  // CA's IP name constraints.
  static const std::vector<IpNet> ranges = mustCIDRs({
      "10.0.0.0/8",      // home and office LANs
      "172.16.0.0/12",   // home and office LANs
      "192.168.0.0/16",  // home LANs
      "100.64.0.0/10",   // carrier-grade NAT and overlay VPNs
      "169.254.0.0/16",  // link-local
      "127.0.0.0/8",     // loopback
  });
  return ranges;
}

// True when any private range contains ip. All the ranges are IPv4, so an IPv6 address never
// matches.
bool isPrivate(const IpAddr& ip) {
  for (const auto& net : privateRanges())
    if (net.Contains(ip)) return true;
  return false;
}

std::vector<IpAddr> LocalIPs() {
  std::vector<IpAddr> out;
  for (const auto& ip : interfaceAddresses()) {
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || !ip.IsV4()) continue;
    out.push_back(ip);
  }
  return out;
}

// Connecting a UDP socket sends nothing; it only makes the system pick the
// route, and with it the local address, towards a documentation address.
std::optional<IpAddr> PrimaryIP() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (!ec) sock.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  auto b = local.address().to_v4().to_bytes();
  return IpAddr::V4(b[0], b[1], b[2], b[3]);
}

std::string hostLabel(std::string_view hostName) {
  std::string label;
  // Only the part before the first '.' is used. ASCII upper case is lowered, and any other
  // character outside a-z, 0-9 and '-' is dropped, so "My_PC.lan" gives "mypc".
  for (char c : hostName.substr(0, hostName.find('.'))) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') label += c;
  }
  auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return "";
  // Strips leading and trailing dashes, so "--a-b-" becomes "a-b". A name left with only dashes,
  // or with nothing, gives "". A result of 64 or more characters also gives "", as a DNS label
  // holds at most 63.
  label = label.substr(first, label.find_last_not_of('-') - first + 1);
  return label.size() >= 64 ? "" : label;
}

std::string dnsLabel() { return hostLabel(osHostName()); }

std::string joinHostPort(std::string_view host, int port) {
  std::string h(host);
  // Any colon marks an IPv6 literal: "fe80::1" with port 443 gives "[fe80::1]:443".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::optional<HostPort> splitHostPort(std::string_view addr) {
  // In bracketed form the host lies between the brackets and the port is everything after "]:".
  // "[::1]:80" gives "::1" and "80"; "[::1]" on its own has no port and gives none.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  // Unbracketed text is split at the last colon. If the host part still has a colon, it is a bare
  // IPv6 address, which is refused.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace tandemly
