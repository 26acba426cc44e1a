#pragma once
// The network interfaces of this computer with their flags and addresses,
// for discovery: which interfaces to announce on, where to broadcast.
// Listing is platform code (net_interfaces_posix.cpp, _windows.cpp); the
// address arithmetic here is plain code.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandemly {

struct NetAddress {
  std::vector<uint8_t> ip;    // 4 bytes (IPv4) or 16 (IPv6)
  std::vector<uint8_t> mask;  // same length as ip; may be empty when unknown
};

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool multicast = false;
  std::vector<NetAddress> addrs;  // in the system's order
};

// Every interface, in the system's order. Interfaces whose addresses cannot
// be read are listed without them.
Result<std::vector<NetInterface>> listInterfaces();

// The IPv4 form of an address: itself, or the last four bytes of an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d); nothing for other IPv6.
std::optional<std::array<uint8_t, 4>> ipv4Of(const std::vector<uint8_t>& ip);

// Directed broadcast of an IPv4 (or IPv4-mapped) network address: each byte
// of the address OR the inverse of its mask byte; a 16-byte mask gives its
// last four bytes. Nothing for IPv6 or a missing mask.
std::optional<std::array<uint8_t, 4>> directedBroadcast(const NetAddress& a);

std::string ipv4Text(const std::array<uint8_t, 4>& ip);
std::optional<std::array<uint8_t, 4>> parseIpv4(const std::string& text);

// The IPv4 addresses of up, multicast-capable, non-loopback interfaces,
// with the index of their interface.
struct MulticastAddress {
  std::array<uint8_t, 4> ip{};
  std::array<uint8_t, 4> mask{};
  unsigned index = 0;
};
std::vector<MulticastAddress> multicastIpv4(const std::vector<NetInterface>& ifs);

// This computer's host name, as a DNS label ("my-pc"): letters, digits and
// hyphens only, at most 63 bytes, "tandemly" when nothing is left.
std::string hostLabel();
std::string hostLabelFrom(std::string_view hostName);

}  // namespace tandemly
