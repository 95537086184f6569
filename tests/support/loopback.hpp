#pragma once
// TCP on 127.0.0.1 for tests: a socket bound (and listening) at a port the kernel picks or a given
// one, a port that was just free, a connection to a port, and the raw bytes of a small HTTP peer.
// Failures come back as fd -1 so that each test decides whether that is fatal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace brelm::test {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: the kernel picks one
  int backlog = 16;
  bool reuse_address = false;  // SO_REUSEADDR before the bind
};

// An open socket and the port it is bound to; fd -1 (and port 0) when that failed.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

// A socket bound to 127.0.0.1 at `o.port`, not listening: holds the port with nothing answering.
inline LoopbackSocket bind_loopback(LoopbackOptions o = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  if (o.reuse_address) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(addr.sin_port)};
}

// A socket listening on 127.0.0.1 at `o.port`.
inline LoopbackSocket listen_loopback(LoopbackOptions o = {}) {
  LoopbackSocket s = bind_loopback(o);
  if (s.fd >= 0 && ::listen(s.fd, o.backlog) != 0) {
    ::close(s.fd);
    return {};
  }
  return s;
}

// A port of 127.0.0.1 that was free a moment ago (0 when none could be had), never one this
// process was given before, and below the kernel's range of ephemeral ports: a port from that
// range can be taken, between the check and the use, as the local end of any outgoing connection
// (or the TIME_WAIT it leaves for a minute), and a program then finds its port busy.
inline std::uint16_t free_loopback_port() {
  static std::mutex mu;
  static std::set<std::uint16_t> given;
  static std::mt19937 pick{std::random_device{}()};
  int ephemeral_low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
    std::fclose(f);
  }
  const int low = std::max(1024, ephemeral_low - 16384);
  const int high = ephemeral_low - 1;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t port = 0;
    if (high > low) {
      std::lock_guard lock(mu);
      port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(low, high)(pick));
      if (given.contains(port)) continue;
    }
    // Where no range lies below the ephemeral one, the kernel picks.
    const LoopbackSocket s = bind_loopback({.port = port});
    if (s.fd < 0) continue;
    ::close(s.fd);
    std::lock_guard lock(mu);
    if (given.insert(s.port).second) return s.port;
  }
  return 0;
}

// Whether 127.0.0.1:`port` can be bound right now.
inline bool loopback_port_free(std::uint16_t port, bool reuse_address) {
  const LoopbackSocket s = bind_loopback({.port = port, .reuse_address = reuse_address});
  if (s.fd < 0) return false;
  ::close(s.fd);
  return true;
}

// A connected socket to 127.0.0.1:`port`, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false when the peer went away first.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives up to the blank line that ends an HTTP request's head (less if the peer stops).
inline std::string recv_request_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// The target of a request line ("GET /a HTTP/1.1" -> "/a"); empty without one.
inline std::string request_path(const std::string& request) {
  const auto sp = request.find(' ');
  if (sp == std::string::npos) return {};
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

}  // namespace brelm::test
