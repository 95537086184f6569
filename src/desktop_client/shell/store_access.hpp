#pragma once
// What the page's settings-store calls reach: the same in-process store the back end reads. The
// settings store plugs in by implementing StoreAccess; MemoryStore stands in until then.
#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace brelm::desktop_client::shell {

class StoreAccess {
 public:
  virtual ~StoreAccess() = default;
  // `store` is the store file's name as the page gives it (e.g. "settings.json").
  virtual std::expected<void, std::string> load(const std::string& store, bool auto_save) = 0;
  virtual std::expected<std::optional<nlohmann::json>, std::string> get(const std::string& store,
                                                                        const std::string& key) = 0;
  virtual std::expected<void, std::string> set(const std::string& store, const std::string& key,
                                               nlohmann::json value) = 0;
  // True when the key was there.
  virtual std::expected<bool, std::string> erase(const std::string& store,
                                                 const std::string& key) = 0;
  virtual std::expected<void, std::string> save(const std::string& store) = 0;
};

// Keeps values in memory only.
class MemoryStore final : public StoreAccess {
 public:
  std::expected<void, std::string> load(const std::string& store, bool auto_save) override;
  std::expected<std::optional<nlohmann::json>, std::string> get(const std::string& store,
                                                                const std::string& key) override;
  std::expected<void, std::string> set(const std::string& store, const std::string& key,
                                       nlohmann::json value) override;
  std::expected<bool, std::string> erase(const std::string& store, const std::string& key) override;
  std::expected<void, std::string> save(const std::string& store) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, nlohmann::json>> stores_;
};

}  // namespace brelm::desktop_client::shell
