/*
 * Supplies the platform facts on POSIX: the getifaddrs list of IPv4 and IPv6 interface addresses
 * in list order, and the host name, empty on failure.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "core/ca_net.h"

namespace tandemly {

std::vector<IpAddr> interfaceAddresses() {
  std::vector<IpAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back(*IpAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      out.push_back(*IpAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16)));
    }
  }
  freeifaddrs(list);
  return out;
}

std::string osHostName() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is kept back from gethostname, so the name always ends
  // in a NUL, even when truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tandemly
