#include <platform/port_probe.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener on 127.0.0.1 at a port the kernel picks; returns the descriptor and the port.
std::pair<int, std::uint16_t> listen_loopback(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

TEST(PortProbe, BusyWhileAListenerHoldsThePortFreeAfterAndStaysFree) {
  auto [fd, port] = listen_loopback();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(brelm::platform::is_port_available(port));
  ::close(fd);
  EXPECT_TRUE(brelm::platform::is_port_available(port));
  auto [again, same] = listen_loopback(port);  // the probe left nothing bound behind
  EXPECT_GE(again, 0);
  EXPECT_EQ(same, port);
  if (again >= 0) ::close(again);
}

}  // namespace
