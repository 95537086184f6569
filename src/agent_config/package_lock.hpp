#pragma once
// A process-wide asynchronous lock per package, so that two installs of one package never run
// the package manager at the same time. Waiters resume on their own executors, in arrival order.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace brelm::agent_config {

class PackageLockGuard {
 public:
  PackageLockGuard() = default;
  PackageLockGuard(PackageLockGuard&&) noexcept = default;
  PackageLockGuard& operator=(PackageLockGuard&&) noexcept = default;  // gives back the lock held
  PackageLockGuard(const PackageLockGuard&) = delete;
  PackageLockGuard& operator=(const PackageLockGuard&) = delete;
  ~PackageLockGuard() = default;

  void release() { held_.reset(); }

 private:
  friend boost::asio::awaitable<PackageLockGuard> lock_package(std::string key);
  explicit PackageLockGuard(std::shared_ptr<void> held) : held_(std::move(held)) {}
  std::shared_ptr<void> held_;  // the key's lock, given back when this goes
};

// Waits until no one else holds `key`. Cancelling the wait gives up the place in the queue.
boost::asio::awaitable<PackageLockGuard> lock_package(std::string key);

}  // namespace brelm::agent_config
