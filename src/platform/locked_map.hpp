#pragma once
// A map from text keys to values behind one mutex: the small shared tables that the request
// handlers and the worker's request tasks read and write from different threads.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brelm::platform {

template <class V>
class LockedMap {
 public:
  // Inserts or replaces; returns the replaced value, if any.
  std::optional<V> insert(std::string key, V value) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    return std::exchange(it->second, std::move(value));
  }

  std::optional<V> get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // False when the key was not there.
  bool erase(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    map_.erase(it);
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V, std::less<>> map_;
};

}  // namespace brelm::platform
