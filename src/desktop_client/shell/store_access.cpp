#include <desktop_client/shell/store_access.hpp>

namespace brelm::desktop_client::shell {

std::expected<void, std::string> MemoryStore::load(const std::string& store, bool) {
  std::lock_guard lock(mutex_);
  stores_[store];
  return {};
}

std::expected<std::optional<nlohmann::json>, std::string> MemoryStore::get(const std::string& store,
                                                                           const std::string& key) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  if (s == stores_.end()) return std::nullopt;
  auto v = s->second.find(key);
  if (v == s->second.end()) return std::nullopt;
  return v->second;
}

std::expected<void, std::string> MemoryStore::set(const std::string& store, const std::string& key,
                                                  nlohmann::json value) {
  std::lock_guard lock(mutex_);
  stores_[store][key] = std::move(value);
  return {};
}

std::expected<bool, std::string> MemoryStore::erase(const std::string& store,
                                                    const std::string& key) {
  std::lock_guard lock(mutex_);
  auto s = stores_.find(store);
  return s != stores_.end() && s->second.erase(key) > 0;
}

std::expected<void, std::string> MemoryStore::save(const std::string&) { return {}; }

}  // namespace brelm::desktop_client::shell
