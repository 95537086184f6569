#pragma once
// An HTTP/1.1 server on 127.0.0.1 (port 0) that sends its bodies slowly: in pieces with a pause
// between them, and optionally holding back everything after a given offset until released. Each
// connection is served on its own thread; unknown paths answer 404.
#include "loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brelm::test {

class SlowHttpServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};  // after each piece
    // Counted in body bytes, and a piece is cut short to end there: with a 100-byte body, piece 64
    // and hold_at 80, it sends 64, then 16, and waits for release before the last 20.
    std::optional<std::size_t> hold_at{};  // nothing past this offset until release()
  };

  SlowHttpServer() {
    const LoopbackSocket s = listen_loopback({.reuse_address = true});
    if (s.fd < 0) throw std::runtime_error("cannot listen");
    fd_ = s.fd;
    port_ = s.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      // Wakes held workers too, so they see stop_ and close rather than wait forever.
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is the only thread that adds to workers_, so once it is joined the list no
    // longer grows.
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  SlowHttpServer(const SlowHttpServer&) = delete;
  SlowHttpServer& operator=(const SlowHttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  // Lets every held body go on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::lock_guard lock(mutex_);
        // Only the destructor's shutdown ends the loop; other accept failures just retry.
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    const std::string path = request_path(recv_request_head(c));
    Route r{404, "<html>not found</html>", 64 * 1024, {}, std::nullopt};
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
      // A copy taken under the lock, so a later set() cannot change a response already under way.
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    const std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/octet-stream\r\n" +
                             "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    bool ok = send_all(c, head);
    std::size_t at = 0;
    while (ok && at < r.body.size()) {
      if (r.hold_at && at >= *r.hold_at) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return released_; });
        if (stop_) break;
      }
      std::size_t n = std::min(r.piece, r.body.size() - at);
      if (r.hold_at && at < *r.hold_at) n = std::min(n, *r.hold_at - at);
      ok = send_all(c, std::string_view(r.body).substr(at, n));
      at += n;
      if (r.pause.count() > 0) {
        std::unique_lock lock(mutex_);
        // Returns true as soon as stop_ is set, so the destructor never waits out a pause.
        if (cv_.wait_for(lock, r.pause, [&] { return stop_; })) break;
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  bool stop_ = false;
  bool released_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace brelm::test
