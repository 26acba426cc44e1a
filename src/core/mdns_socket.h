#pragma once
// The UDP socket of multicast DNS, shared by the responder and the browser
// (internal: only their sources include it, to keep Asio out of the rest).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <set>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/net_interfaces.h"

namespace tandemly {

namespace mdns_net {
using boost::asio::ip::udp;

// 224.0.0.251, RFC 6762 section 3.
boost::asio::ip::address_v4 group();

Error asioError(std::string_view op, const boost::system::error_code& ec);

// An IPv4 socket on port (5353) at every address, shared with the other
// responders of this computer (avahi-daemon, a second instance), with the
// multicast TTL of 255 (RFC 6762 section 11) and loopback on, so that
// responders on this computer hear each other.
Result<udp::socket> open(boost::asio::io_context& io, uint16_t port);

// Lets other sockets bind the same address and port; platform code.
Status allowPortSharing(udp::socket& s);

// Joins the group on the interfaces not joined yet; returns the addresses
// now joined. Interfaces that refuse are left out (logged by the caller).
class Membership {
 public:
  // Errors of the joins that failed this time.
  std::vector<Error> refresh(udp::socket& s, const std::vector<MulticastAddress>& now);
  const std::vector<MulticastAddress>& joined() const { return joined_; }

 private:
  std::vector<MulticastAddress> joined_;
};

// Read errors that leave the socket usable: an ICMP error of an earlier
// send (Windows reports them on the next read), an oversized datagram.
bool transient(const boost::system::error_code& ec);

// Sends bytes to the group out of the interface with address via.
Status sendMulticast(udp::socket& s, std::span<const uint8_t> bytes, const MulticastAddress& via, uint16_t port);

// The joined interface whose subnet holds addr, if any.
std::optional<MulticastAddress> interfaceFor(const std::vector<MulticastAddress>& joined,
                                             const boost::asio::ip::address_v4& addr);

}  // namespace mdns_net
}  // namespace tandemly
