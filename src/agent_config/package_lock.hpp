#pragma once
// A process-wide asynchronous lock per package, so that two installs of one package never run
// the package manager at the same time. Waiters resume on their own executors, in arrival order.
#include <boost/asio/awaitable.hpp>

#include <string>

namespace brelm::agent_config {

class PackageLockGuard {
 public:
  PackageLockGuard() = default;
  explicit PackageLockGuard(std::string key) : key_(std::move(key)), held_(true) {}
  PackageLockGuard(PackageLockGuard&& o) noexcept : key_(std::move(o.key_)), held_(o.held_) {
    o.held_ = false;
  }
  PackageLockGuard& operator=(PackageLockGuard&& o) noexcept;
  PackageLockGuard(const PackageLockGuard&) = delete;
  PackageLockGuard& operator=(const PackageLockGuard&) = delete;
  ~PackageLockGuard() { release(); }

  void release();

 private:
  std::string key_;
  bool held_ = false;
};

// Waits until no one else holds `key`. Cancelling the wait gives up the place in the queue.
boost::asio::awaitable<PackageLockGuard> lock_package(std::string key);

}  // namespace brelm::agent_config
