#pragma once
// What the page's settings-store calls reach: the same in-process store the back end reads. The
// settings store plugs in by implementing StoreAccess; MemoryStore stands in until then.
#include <desktop_client/shell/settings_store.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // What the page must be told about the store once (an unreadable file set aside), then nothing.
  virtual std::optional<std::string> take_notice(const std::string&) { return std::nullopt; }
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

// What the page shows of a store it cannot read: `why` on the first line; then, when there is
// advice, what is wrong and what to do on the second, and the command to run on a third line that
// begins with "$ ".
std::string store_failure_text(std::string_view why, const std::optional<RepairAdvice>& advice);

// True for a name the page may give a store: a plain file name ending in ".bin" or ".json", and
// none of the program's own files in the data folder.
bool is_store_name(std::string_view name);

// The page's stores as files in the program's data folder; the page's "brelm_store.bin" is the one
// store object the back end reads too. Store names are plain file names (is_store_name). With
// automatic saving, a set or delete whose save fails answers the error and is taken back; without
// it, a failed save keeps every value set until a later save writes it.
class FileStoreAccess final : public StoreAccess {
 public:
  using Opener = std::function<std::expected<std::shared_ptr<SettingsStore>, std::string>(const std::string& name)>;
  // What the user can do when the opener fails (the data folder refused); may be empty.
  using FolderAdvice = std::function<std::optional<RepairAdvice>()>;
  explicit FileStoreAccess(Opener open, FolderAdvice folder_advice = {})
      : open_(std::move(open)), folder_advice_(std::move(folder_advice)) {}
  // A store that cannot be read fails its load with store_failure_text: why, and what to do.
  std::expected<void, std::string> load(const std::string& store, bool auto_save) override;
  std::expected<std::optional<nlohmann::json>, std::string> get(const std::string& store,
                                                                const std::string& key) override;
  std::expected<void, std::string> set(const std::string& store, const std::string& key,
                                       nlohmann::json value) override;
  std::expected<bool, std::string> erase(const std::string& store, const std::string& key) override;
  std::expected<void, std::string> save(const std::string& store) override;
  // "设置文件 {} 无法读取，原文件已另存为 {}" once for a store whose file was set aside.
  std::optional<std::string> take_notice(const std::string& store) override;

 private:
  std::expected<std::shared_ptr<SettingsStore>, std::string> open(const std::string& store);
  std::expected<void, std::string> after_change(const std::string& store, SettingsStore& s);
  Opener open_;
  FolderAdvice folder_advice_;
  std::mutex mutex_;
  std::map<std::string, bool> auto_save_;
  std::map<std::string, bool> told_;
};

}  // namespace brelm::desktop_client::shell
