/*
 * Wraps the IPv4 UDP socket work for mDNS. open makes a socket bound to the port on all addresses,
 * with sharing, hop limit and loopback set. Membership tracks which interface addresses have
 * joined the group, sendMulticast picks the outbound interface for each packet, and interfaceFor
 * maps a sender to the joined interface whose subnet holds it. Every asio call takes an
 * error_code, so failures come back as Error values built by asioError.
 */
#include "core/mdns_socket.h"

#include <boost/asio/ip/multicast.hpp>

namespace tandemly::mdns_net {

namespace asio = boost::asio;

// The mDNS IPv4 multicast group.
asio::ip::address_v4 group() { return asio::ip::make_address_v4("224.0.0.251"); }

Error asioError(std::string_view op, const boost::system::error_code& ec) {
  // Keeps the numeric code under system_category next to the operation text.
  return Error(std::string(op) + ": " + ec.message(), std::error_code(ec.value(), std::system_category()));
}

Result<udp::socket> open(asio::io_context& io, uint16_t port) {
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return fail(asioError("socket", ec));
  // Sharing must be allowed before bind, or the port is ours alone.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(asioError("reuse address", ec));
  if (auto st = allowPortSharing(s); !st) return fail(st.error());
  s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return fail(asioError("listen udp4 0.0.0.0:" + std::to_string(port), ec));
  // RFC 6762 sends with an IP TTL of 255.
  s.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return fail(asioError("multicast ttl", ec));
  // Lets other sockets on this host, such as a local browser, hear what is sent.
  s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return fail(asioError("multicast loopback", ec));
  return s;
}

bool transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::message_size;
}

std::vector<Error> Membership::refresh(udp::socket& s, const std::vector<MulticastAddress>& now) {
  std::vector<Error> errors;
  for (const auto& a : now) {
    bool have = false;
    // Joined addresses are matched by IP only; a changed mask on the same IP is not rejoined.
    for (const auto& j : joined_) have = have || j.ip == a.ip;
    if (have) continue;
    boost::system::error_code ec;
    s.set_option(asio::ip::multicast::join_group(group(), asio::ip::address_v4(a.ip)), ec);
    // Already a member (an address that moved between interfaces) is fine.
    if (ec && ec != asio::error::address_in_use) {
      errors.push_back(asioError("join group on " + ipv4Text(a.ip), ec));
      continue;
    }
    joined_.push_back(a);
  }
  // Interfaces that went away: leave, so a returning one is joined anew.
  std::erase_if(joined_, [&](const MulticastAddress& j) {
    for (const auto& a : now)
      if (a.ip == j.ip) return false;
    boost::system::error_code ec;
    s.set_option(asio::ip::multicast::leave_group(group(), asio::ip::address_v4(j.ip)), ec);
    // Leave errors are ignored; the entry is dropped anyway.
    return true;
  });
  return errors;
}

Status sendMulticast(udp::socket& s, std::span<const uint8_t> bytes, const MulticastAddress& via, uint16_t port) {
  boost::system::error_code ec;
  // The outbound interface is socket state and stays set for later sends, including unicast ones,
  // until the next call changes it.
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(via.ip)), ec);
  if (ec) return fail(asioError("multicast interface " + ipv4Text(via.ip), ec));
  s.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(group(), port), 0, ec);
  if (ec) return fail(asioError("write udp4 224.0.0.251 via " + ipv4Text(via.ip), ec));
  return {};
}

std::optional<MulticastAddress> interfaceFor(const std::vector<MulticastAddress>& joined,
                                             const asio::ip::address_v4& addr) {
  auto b = addr.to_bytes();
  for (const auto& j : joined) {
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && (b[i] & j.mask[i]) == (j.ip[i] & j.mask[i]);
    if (same) return j;
  }
  return std::nullopt;
}

}  // namespace tandemly::mdns_net
