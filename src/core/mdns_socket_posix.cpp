#include <sys/socket.h>

#include "core/mdns_socket.h"

namespace tandemly::mdns_net {

Status allowPortSharing(udp::socket& s) {
  // Linux and the BSDs want SO_REUSEPORT as well before two sockets may
  // both receive the group's datagrams on 5353.
  int on = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return fail(Error::fromErrno("reuse port"));
  return {};
}

}  // namespace tandemly::mdns_net
