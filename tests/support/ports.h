#pragma once
// Ports on 127.0.0.1 that nobody holds right now. Engines and programs in
// tests each take their own, including their own beacon port, so that
// engines of parallel test programs on loopback do not find each other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandemly::testing {

// type: SOCK_STREAM for a TCP port, SOCK_DGRAM for a UDP one.
inline int freePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline int freeTcpPort() { return freePort(SOCK_STREAM); }
inline int freeUdpPort() { return freePort(SOCK_DGRAM); }

}  // namespace tandemly::testing
