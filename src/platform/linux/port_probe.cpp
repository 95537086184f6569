/*
 * Tests whether a TCP port on the IPv4 loopback address can be bound and listened on; the socket
 * closes on return.
 */
#include <platform/port_probe.hpp>

#include <platform/own_fd.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brelm::platform {

bool is_port_available(std::uint16_t port) {
  const OwnFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  const int fd = sock.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 128) == 0;
  return ok;
}

}  // namespace brelm::platform
