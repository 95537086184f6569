#include <agent_config/package_lock.hpp>

#include <platform/async_mutex.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace brelm::agent_config {

namespace {

// One key's lock, kept while anybody holds it or waits for it.
struct KeyLock {
  platform::AsyncMutex mutex;
  std::size_t users = 0;  // guarded by g_mu
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<KeyLock>>& keys() {
  static std::map<std::string, std::shared_ptr<KeyLock>> k;
  return k;
}

// A holder's or waiter's claim on its key; the last one to go removes the key.
class Claim {
 public:
  explicit Claim(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(g_mu);
    auto& entry = keys()[key_];
    if (!entry) entry = std::make_shared<KeyLock>();
    ++entry->users;
    lock_ = entry;
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    std::lock_guard lock(g_mu);
    if (--lock_->users == 0) keys().erase(key_);
  }

  platform::AsyncMutex& mutex() const { return lock_->mutex; }

 private:
  std::string key_;
  std::shared_ptr<KeyLock> lock_;
};

// What a guard holds: the lock is given back before the claim on its key goes.
struct Held {
  std::shared_ptr<Claim> claim;
  platform::AsyncMutex::Guard guard;
};

}  // namespace

boost::asio::awaitable<PackageLockGuard> lock_package(std::string key) {
  auto claim = std::make_shared<Claim>(std::move(key));
  auto guard = co_await claim->mutex().lock();
  co_return PackageLockGuard(std::make_shared<Held>(Held{std::move(claim), std::move(guard)}));
}

}  // namespace brelm::agent_config
