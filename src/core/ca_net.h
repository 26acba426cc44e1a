#pragma once
// IP addresses as the certificate authority and the device lists see them:
// the private ranges, this computer's usable IPv4 addresses, its primary
// address and its ".local" host label.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandemly {

// An IPv4 or IPv6 address. IPv4 is kept in its IPv4-mapped IPv6 form, so an
// address written in 4 or in 16 bytes compares equal.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 bytes (IPv4) or 16 bytes (IPv6); any other length gives none.
  static std::optional<IpAddr> FromBytes(std::span<const uint8_t> bytes);
  // Dotted IPv4 or textual IPv6 (no brackets, no zone).
  static std::optional<IpAddr> Parse(std::string_view text);

  bool IsV4() const;  // also true for the IPv4-mapped IPv6 form
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  // 4 bytes for IPv4, else 16.
  std::span<const uint8_t> Bytes() const;
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  std::string ToString() const;

  bool operator==(const IpAddr&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// An address range in CIDR form.
class IpNet {
 public:
  // "a.b.c.d/bits" or an IPv6 prefix; none when malformed.
  static std::optional<IpNet> Parse(std::string_view cidr);
  bool Contains(const IpAddr& ip) const;
  const IpAddr& Base() const { return base_; }
  int PrefixBits() const { return v4_ ? bits_ - 96 : bits_; }  // as written
  bool IsV4() const { return v4_; }

 private:
  IpAddr base_;
  int bits_ = 0;  // over the 16-byte form
  bool v4_ = false;
};

// Parses fixed ranges; a malformed entry is a programming error and stops
// the process.
std::vector<IpNet> mustCIDRs(std::initializer_list<std::string_view> cidrs);

// The private ranges, in their fixed order: the CA's permitted IP ranges
// and the filter for the addresses a leaf may carry.
const std::vector<IpNet>& privateRanges();
bool isPrivate(const IpAddr& ip);

// The IPv4 addresses of all interfaces in the system's order, without
// loopback and link-local ones; empty when the interfaces cannot be listed.
std::vector<IpAddr> LocalIPs();
// The address of the interface that carries the default route, or none.
std::optional<IpAddr> PrimaryIP();

// The ".local" label of this computer's host name; empty when unusable.
std::string dnsLabel();
// The label rule on its own: lower case, up to the first ".", only a-z,
// 0-9 and "-", "-" trimmed at both ends; empty when 64 characters or more.
std::string hostLabel(std::string_view hostName);

// "host:port", with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, int port);
// Splits "host:port" or "[v6]:port"; none when there is no port part.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view addr);

// Platform facts behind LocalIPs and dnsLabel (ca_net_<platform>.cpp).
std::vector<IpAddr> interfaceAddresses();  // every address of every interface, system order
std::string osHostName();                  // empty on failure

}  // namespace tandemly
