/*
 * Lists adapters with GetAdaptersAddresses, turning each adapter into one NetInterface with its
 * unicast addresses and a mask built from the on-link prefix length, and reads the DNS host name
 * for hostLabel. Anycast, multicast and DNS server entries are not requested.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "core/net_interfaces.h"

namespace tandemly {
namespace {

std::vector<uint8_t> addressBytes(const SOCKADDR* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

// A prefix length as a mask of len bytes.
std::vector<uint8_t> maskOf(unsigned prefix, size_t len) {
  std::vector<uint8_t> m(len, 0);
  for (size_t i = 0; i < len && prefix > 0; ++i) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    m[i] = uint8_t(0xFF << (8 - bits));
    prefix -= bits;
  }
  return m;
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return fail(Error::system("GetAdaptersAddresses", std::error_code(int(rc), std::system_category())));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface i;
    // AdapterName is the adapter's system name, not its FriendlyName.
    i.name = a->AdapterName;
    i.index = a->IfIndex;
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Windows has no broadcast flag; every non-loopback IPv4 link broadcasts.
    i.broadcast = !i.loopback;
    i.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      auto ip = addressBytes(u->Address.lpSockaddr);
      if (ip.empty()) continue;
      auto mask = maskOf(u->OnLinkPrefixLength, ip.size());
      i.addrs.push_back(NetAddress{std::move(ip), std::move(mask)});
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::string hostLabel() {
  char name[256] = {};
  DWORD len = sizeof name;
  // On success len holds the number of characters copied, without the terminator.
  if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &len)) return hostLabelFrom("");
  return hostLabelFrom(std::string_view(name, len));
}

}  // namespace tandemly
