/*
 * Lists interfaces with getifaddrs, merging its per-address entries into one NetInterface per
 * name, and reads the host name with gethostname.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "core/net_interfaces.h"

namespace tandemly {
namespace {

std::vector<uint8_t> addressBytes(const sockaddr* sa) {
  // Families other than IPv4 and IPv6, such as link-layer entries, give no bytes, so the caller
  // keeps the interface but adds no address.
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(Error::fromErrno("getifaddrs"));
  std::vector<NetInterface> out;
  // getifaddrs gives one entry per address (and one per link); gather them
  // per interface, keeping the order in which interfaces first appear.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    NetInterface* iface = nullptr;
    for (auto& i : out)
      if (i.name == a->ifa_name) iface = &i;
    if (!iface) {
      out.emplace_back();
      iface = &out.back();
      iface->name = a->ifa_name;
      // Flags and index come only from the first entry with a given name; if_nametoindex gives 0
      // when the lookup fails.
      iface->index = ::if_nametoindex(a->ifa_name);
      iface->up = a->ifa_flags & IFF_UP;
      iface->loopback = a->ifa_flags & IFF_LOOPBACK;
      iface->broadcast = a->ifa_flags & IFF_BROADCAST;
      iface->multicast = a->ifa_flags & IFF_MULTICAST;
    }
    auto ip = addressBytes(a->ifa_addr);
    if (ip.empty()) continue;
    auto mask = addressBytes(a->ifa_netmask);
    // A mask of another family or length is dropped rather than paired with the wrong address.
    if (mask.size() != ip.size()) mask.clear();
    iface->addrs.push_back(NetAddress{std::move(ip), std::move(mask)});
  }
  ::freeifaddrs(list);
  return out;
}

std::string hostLabel() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
  // truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return hostLabelFrom("");
  return hostLabelFrom(name);
}

}  // namespace tandemly
