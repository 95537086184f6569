#include <desktop_client/shell/settings_store.hpp>

#include <desktop_client/shell/repair_advice.hpp>

#include <agent_abstraction/jsonrpc.hpp>
#include <platform/folders.hpp>
#include <platform/own_file.hpp>
#include <shared_types/strict_json.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// The whole file, or why not; an absent file gives nothing. Opened as every file of our folders
// is (platform/own_file.hpp): a FIFO planted there would otherwise hold the store's calls and the
// program's end for good.
std::expected<std::optional<std::string>, SettingsStore::ReadFailure> SettingsStore::read_text(const fs::path& file) {
  auto text = platform::read_own_file(file, kMaxFileBytes);
  if (text) return std::move(*text);
  using Kind = platform::OwnFileError::Kind;
  switch (text.error().kind) {
    // The user's settings, most likely, that the user cannot read just now: a folder of that name,
    // a file of mode 000, one a sudo run left to root. Never moved aside nor started afresh: the
    // store is failed, the page says why and what to do, and nothing is written over it.
    case Kind::Directory: return std::unexpected(ReadFailure{false, os_error(EISDIR)});
    case Kind::NoAccess:
    case Kind::OtherOwner: return std::unexpected(ReadFailure{false, std::move(text.error().reason)});
    default: return std::unexpected(ReadFailure{text.error().unfit(), std::move(text.error().reason)});
  }
}

std::shared_ptr<SettingsStore> SettingsStore::open(fs::path file) {
  std::shared_ptr<SettingsStore> store(new SettingsStore(std::move(file)));
  // Links are followed one by one, each checked; the file they lead to is opened without
  // following a link.
  auto target = store->resolve_links();
  auto fail = [&](std::string reason) {
    store->open_error_ = fmt::format("{}: {}", store->file_.string(), reason);
    // What the user can do about the file the reading reached (the store file itself, or where
    // its links lead), the folder holding it being the program's own there.
    const fs::path reached = target ? target->path : store->file_;
    store->advice_ = repair_advice(reached, false, reached.parent_path());
    SPDLOG_WARN("[Store] 打开 store 文件失败: {}", *store->open_error_);
    return store;
  };
  auto text = target ? read_text(target->path) : std::unexpected(std::move(target.error()));
  if (!text && !text.error().unfit) return fail(text.error().reason);
  fs::path aside_from;
  if (text) {
    store->remove_save_leftovers();
    if (!*text) return store;
    // The page's own bound on nesting: a deeper file is as unreadable as a broken one, and is never
    // made into a tree that every copy and dump would walk one stack frame per level.
    json doc;
    if (!shared_types::strict::nested_deeper_than(**text, agent_abstraction::jsonrpc::kMaxNesting)) {
      doc = json::parse(**text, nullptr, false);
    }
    if (doc.is_object()) {
      store->map_ = std::move(doc);
      return store;
    }
    // Keep the unreadable file (it may hold the sign-in key) and start empty beside it; through a
    // link, the file it leads to is kept, and the link stays for the next save.
    aside_from = target->path;
  } else {
    // No store file of ours stands there: what the name itself is (the link, the FIFO, ...) is
    // moved aside within the data folder, and the next save writes a proper file in its place.
    SPDLOG_WARN("[Store] store 文件不可用（{}）: {}", text.error().reason, store->file_.string());
    aside_from = store->file_;
  }
  auto aside = aside_from;
  aside += fmt::format(".unreadable-{:%Y%m%dT%H%M%S}Z", fmt::gmtime(std::time(nullptr)));
  std::error_code ec;
  fs::rename(aside_from, aside, ec);
  if (ec) return fail(fmt::format("无法解析且无法另存: {}", ec.message()));
  // Where it is, without a link's "..": the folder resolved, the name itself never followed.
  store->set_aside_ = fs::weakly_canonical(aside.parent_path(), ec) / aside.filename();
  if (ec) store->set_aside_ = aside;
  SPDLOG_WARN("[Store] store 文件无法解析，已另存为 {}", store->set_aside_->string());
  return store;
}

auto SettingsStore::resolve_links() const -> std::expected<Resolved, ReadFailure> {
  fs::path path = file_;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Resolved{path, std::nullopt};  // created by the save
      return std::unexpected(ReadFailure{false, fmt::format("{}: {}", path.string(), os_error(errno))});
    }
    if (!S_ISLNK(st.st_mode)) return Resolved{path, st};
    if (hops == 8) return std::unexpected(ReadFailure{true, "符号链接层数过多"});
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ReadFailure{false, fmt::format("{}: {}", path.string(), ec.message())});
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

std::expected<fs::path, std::string> SettingsStore::real_file() const {
  auto target = resolve_links();
  if (!target) {
    return std::unexpected(target.error().reason.starts_with(file_.string())
                               ? target.error().reason
                               : fmt::format("{}: {}", file_.string(), target.error().reason));
  }
  if (target->st) {
    if (!S_ISREG(target->st->st_mode)) return std::unexpected(fmt::format("{} 不是普通文件", target->path.string()));
    if (target->st->st_uid != ::geteuid()) return std::unexpected(fmt::format("{} 属于其他用户", target->path.string()));
  }
  return target->path;
}

std::expected<std::optional<json>, std::string> SettingsStore::get(std::string_view key) const {
  if (open_error_) return std::unexpected(*open_error_);
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::optional<json>();
  return std::optional<json>(*it);
}

std::expected<json, std::string> SettingsStore::entries() const {
  if (open_error_) return std::unexpected(*open_error_);
  std::shared_lock lock(mu_);
  return map_;
}

std::expected<void, std::string> SettingsStore::set(std::string key, json value) {
  if (open_error_) return std::unexpected(*open_error_);
  std::unique_lock lock(mu_);
  map_[std::move(key)] = std::move(value);
  ++generation_;
  return {};
}

std::expected<bool, std::string> SettingsStore::erase(std::string_view key) {
  if (open_error_) return std::unexpected(*open_error_);
  std::unique_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  ++generation_;
  return true;
}

std::expected<SettingsStore::Change, std::string> SettingsStore::change(std::string key,
                                                                        std::optional<json> value) {
  if (open_error_) return std::unexpected(*open_error_);
  std::unique_lock lock(mu_);
  Change done{key, std::nullopt, false, 0};
  auto it = map_.find(key);
  if (it != map_.end()) {
    done.before = std::move(*it);
    if (!value) map_.erase(it);
  }
  if (value) {
    map_[std::move(key)] = std::move(*value);
  } else if (!done.before) {
    return done;  // nothing was there to remove
  }
  done.made = true;
  done.generation = ++generation_;
  return done;
}

void SettingsStore::take_back(Change change) {
  if (!change.made) return;
  std::unique_lock lock(mu_);
  // Only the change itself is undone: after any later one, the map stays as it is.
  if (generation_ != change.generation) return;
  if (change.before) {
    map_[change.key] = std::move(*change.before);
  } else {
    map_.erase(change.key);
  }
  --generation_;  // back to where it was, saved or not
}

bool SettingsStore::dirty() const {
  std::shared_lock lock(mu_);
  return generation_ != saved_generation_;
}

std::expected<void, std::string> SettingsStore::save() {
  if (open_error_) return std::unexpected(*open_error_);
  std::lock_guard save_lock(save_mu_);
  json snapshot;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    snapshot = map_;
    generation = generation_;
  }
  const std::string text = snapshot.dump(2);
  // A file over the reading bound would be set aside at the next start: never written.
  if (text.size() > kMaxFileBytes) {
    std::string error = fmt::format("{}: 内容过大（{} 字节，上限 {} 字节），未保存", file_.string(), text.size(), kMaxFileBytes);
    SPDLOG_WARN("[Store] 保存 store 文件失败，未保存的值保留在内存中: {}", error);
    return std::unexpected(std::move(error));
  }
  if (auto written = write_file(text); !written) {
    // What the page was told is set stays set, unsaved, until a later save writes it.
    SPDLOG_WARN("[Store] 保存 store 文件失败，未保存的值保留在内存中: {}", written.error());
    return written;
  }
  std::unique_lock lock(mu_);
  saved_generation_ = generation;  // changes made during the write stay unsaved
  return {};
}

void SettingsStore::remove_save_leftovers() const {
  auto real = real_file();
  if (!real) return;
  const fs::path dir = real->parent_path().empty() ? fs::path(".") : real->parent_path();
  const fs::path own = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  std::error_code ec;
  // Only in the program's own folder can a name of this form be told for ours: where a link
  // leads (a folder of the user's) a file so named may be the user's own ("….tmp-backup").
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec || real_dir != fs::canonical(own, ec) || ec) return;
  const std::string prefix = real->filename().string() + ".tmp-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Exactly what mkostemp makes of our template: six characters after the prefix.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) {
      SPDLOG_INFO("[Store] 已删除上次保存中断时留下的临时文件: {}", it->path().string());
    }
  }
}

std::expected<void, std::string> SettingsStore::write_file(const std::string& text) {
  auto target = real_file();
  if (!target) {
    SPDLOG_WARN("[Store] 拒绝保存到符号链接 {}: {}", file_.string(), target.error());
    return std::unexpected(target.error());
  }
  if (*target != file_ && !told_link_) {
    told_link_ = true;
    SPDLOG_INFO("[Store] store 文件是符号链接，保存到其目标: {}", target->string());
  }
  const fs::path dir = target->parent_path().empty() ? fs::path(".") : target->parent_path();
  std::error_code ec;
  if (*target == file_ && !fs::exists(dir, ec)) {
    if (auto made = platform::ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error().message));
  }
  if (auto written = platform::replace_file(*target, text); !written) {
    if (written.error().at_folder) return std::unexpected(std::move(written.error().reason));
    return std::unexpected(fmt::format("{}: {}", file_.string(), os_error(written.error().error_number)));
  }
  return {};
}

}  // namespace brelm::desktop_client::shell
