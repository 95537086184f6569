#include <desktop_client/shell/store_access.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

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

constexpr std::size_t kMaxStoreNameBytes = 200;

bool is_store_name(std::string_view name) {
  // One plain file name in the data folder, of a store's own form: never a way out of the folder,
  // and never one of the program's own files there (the instance lock, a save's temporary, a
  // file set aside, npm's package files), which opening as a store could set aside.
  // Short enough that the name a set-aside file gets still fits a file name (255 bytes).
  if (name.size() > kMaxStoreNameBytes) return false;
  std::string_view stem;
  if (name.ends_with(".bin")) {
    stem = name.substr(0, name.size() - 4);
  } else if (name.ends_with(".json")) {
    stem = name.substr(0, name.size() - 5);
  } else {
    return false;
  }
  if (stem.empty() || name.starts_with('.') || name == "package.json" || name == "package-lock.json") return false;
  return std::ranges::none_of(name, [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

std::expected<std::shared_ptr<SettingsStore>, std::string> FileStoreAccess::open(const std::string& store) {
  if (!is_store_name(store)) return std::unexpected("invalid store name: " + platform::quote_for_error(store, 64, false));
  return open_(store);
}

std::expected<void, std::string> FileStoreAccess::after_change(const std::string& store, SettingsStore& s) {
  bool auto_save = false;
  {
    std::lock_guard lock(mutex_);
    auto it = auto_save_.find(store);
    auto_save = it != auto_save_.end() && it->second;
  }
  if (auto_save) return s.save();
  return {};
}

std::string store_failure_text(std::string_view why, const std::optional<RepairAdvice>& advice) {
  // Lines of outside text (paths) never break the form: each part is kept to its own line.
  auto one_line = [](std::string_view text) { return platform::escape_for_log(text); };
  if (!advice) return one_line(why);
  return fmt::format("{}\n{}。请在终端运行下面的命令，然后点击「重试」：\n$ {}", one_line(why), one_line(advice->what),
                     one_line(advice->command));
}

std::expected<void, std::string> FileStoreAccess::load(const std::string& store, bool auto_save) {
  auto s = open(store);
  if (!s) {
    // The data folder is refused: the page says so, with the user's remedy, before any wizard.
    const bool named = is_store_name(store);
    return std::unexpected(named ? store_failure_text(s.error(), folder_advice_ ? folder_advice_() : std::nullopt)
                                 : s.error());
  }
  if ((*s)->open_error()) return std::unexpected(store_failure_text(*(*s)->open_error(), (*s)->advice()));
  std::lock_guard lock(mutex_);
  auto_save_[store] = auto_save;
  return {};
}

std::expected<std::optional<nlohmann::json>, std::string> FileStoreAccess::get(const std::string& store,
                                                                               const std::string& key) {
  auto s = open(store);
  if (!s) return std::unexpected(s.error());
  return (*s)->get(key);
}

std::expected<void, std::string> FileStoreAccess::set(const std::string& store, const std::string& key,
                                                      nlohmann::json value) {
  auto s = open(store);
  if (!s) return std::unexpected(s.error());
  auto change = (*s)->change(key, std::move(value));
  if (!change) return std::unexpected(change.error());
  // A change the page is told failed is not kept: an automatic save that fails takes it back.
  // What was set and answered before stays.
  if (auto saved = after_change(store, **s); !saved) {
    (*s)->take_back(std::move(*change));
    return saved;
  }
  return {};
}

std::expected<bool, std::string> FileStoreAccess::erase(const std::string& store, const std::string& key) {
  auto s = open(store);
  if (!s) return std::unexpected(s.error());
  auto change = (*s)->change(key, std::nullopt);
  if (!change) return std::unexpected(change.error());
  if (auto saved = after_change(store, **s); !saved) {
    (*s)->take_back(std::move(*change));
    return std::unexpected(saved.error());
  }
  return change->made;
}

std::expected<void, std::string> FileStoreAccess::save(const std::string& store) {
  auto s = open(store);
  if (!s) return std::unexpected(s.error());
  return (*s)->save();
}

std::optional<std::string> FileStoreAccess::take_notice(const std::string& store) {
  auto s = open(store);
  if (!s || !(*s)->set_aside_file()) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(told_[store], true)) return std::nullopt;
  }
  return fmt::format("设置文件 {} 无法读取，原文件已另存为 {}", (*s)->file().string(),
                     (*s)->set_aside_file()->string());
}

}  // namespace brelm::desktop_client::shell
