#include <brelm_agent_core/dependencies/npm_tree.hpp>

#include <brelm_agent_core/dependencies/npm_tools.hpp>
#include <platform/own_file.hpp>
#include <platform/paths.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::path_text;

namespace {

// A package manifest larger than this is not one npm wrote.
constexpr std::uint64_t kMaxManifestBytes = 8 * 1024 * 1024;
// More packages than this in one dependency tree is not a tree npm made.
constexpr std::size_t kMaxPackages = 50000;

// What npm changes in the prefix, in the order the swap moves them (the manifest last: a prefix
// whose manifest is the new one has the new tree).
constexpr std::array<std::string_view, 3> kTreeItems{"node_modules", "package-lock.json", "package.json"};
constexpr std::string_view kRecordName = ".brelm-swap.json";
constexpr std::string_view kStageMark = ".brelm-stage-";
constexpr std::string_view kOldName = "old";

std::string stage_prefix(const fs::path& prefix) { return "." + prefix.filename().string() + std::string(kStageMark); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool no_space(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

// The package.json of a package folder (a folder, or a link npm made to one) as an object.
std::optional<json> manifest_of(const fs::path& package_dir) {
  std::error_code ec;
  if (fs::status(package_dir, ec).type() != fs::file_type::directory) return std::nullopt;
  auto body = platform::read_own_file(package_dir / "package.json", kMaxManifestBytes);
  if (!body || !*body) return std::nullopt;
  auto doc = json::parse(**body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// Where Node.js finds `dep` for the package in `from`: the nearest node_modules up to `root`'s.
std::optional<fs::path> resolve(const fs::path& root, const fs::path& from, const std::string& dep) {
  for (fs::path at = from;; at = at.parent_path()) {
    if (auto candidate = at / "node_modules" / dep; present(candidate)) return candidate;
    if (at == root || at.parent_path() == at || !at.string().starts_with(root.string())) return std::nullopt;
  }
}

// Renamed into place, after the bytes are on disk, so a reader finds the old record or the new.
std::expected<void, std::string> write_record(const fs::path& file, const json& doc) {
  const fs::path tmp = file.string() + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  auto out = platform::open_own_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0);
  if (!out || !*out) return std::unexpected(fmt::format("写入安装记录失败: {}", out ? "" : out.error().reason));
  const std::string text = doc.dump();
  if (::write((*out)->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync((*out)->get()) != 0) {
    const int err = errno;
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("{}写入安装记录失败: {}", err == ENOSPC ? "磁盘空间不足：" : "", std::strerror(err)));
  }
  fs::rename(tmp, file, ec);
  if (ec) return std::unexpected(fmt::format("写入安装记录失败: {}", ec.message()));
  if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Puts the prefix's tree back as the record says it was: each item set aside returns, and what
// took its place (or stood where nothing was) goes back into the copy. False when a rename failed;
// the record then stays for the next try.
bool undo(const fs::path& prefix, const fs::path& stage, const json& absent) {
  for (auto it = kTreeItems.rbegin(); it != kTreeItems.rend(); ++it) {
    const std::string item(*it);
    const fs::path live = prefix / item, fresh = stage / item, old = stage / std::string(kOldName) / item;
    const bool was_absent = absent.is_array() && std::find(absent.begin(), absent.end(), item) != absent.end();
    std::error_code ec;
    if (present(live) && !present(fresh) && (present(old) || was_absent)) fs::rename(live, fresh, ec);
    if (!ec && present(old)) fs::rename(old, live, ec);
    if (ec) {
      SPDLOG_ERROR("[Dependency] 撤销被中断的安装失败: {}: {}", path_text(live), ec.message());
      return false;
    }
  }
  return true;
}

}  // namespace

std::string package_not_whole(const fs::path& root, const std::string& name) {
  const fs::path top = root / "node_modules" / name;
  auto manifest = manifest_of(top);
  if (!manifest) return "缺少可读的 package.json";
  std::vector<std::pair<fs::path, json>> pending{{top, std::move(*manifest)}};
  std::set<fs::path> seen{top};
  while (!pending.empty()) {
    auto [dir, doc] = std::move(pending.back());
    pending.pop_back();
    auto deps = doc.find("dependencies");
    if (deps == doc.end() || !deps->is_object()) continue;
    const auto optional = doc.find("optionalDependencies");
    for (const auto& [dep, spec] : deps->items()) {
      if (optional != doc.end() && optional->is_object() && optional->contains(dep)) continue;
      if (!is_valid_npm_package_name(dep)) continue;
      auto found = resolve(root, dir, dep);
      if (!found) return fmt::format("缺少依赖 {}（{} 需要）", dep, dir.filename().string());
      if (seen.contains(*found)) continue;
      auto dep_manifest = manifest_of(*found);
      if (!dep_manifest) return fmt::format("依赖 {} 缺少可读的 package.json", dep);
      if (seen.size() >= kMaxPackages) return "依赖树过大";
      seen.insert(*found);
      pending.emplace_back(*found, std::move(*dep_manifest));
    }
  }
  if (auto missing = missing_bin_entries(top, root / "node_modules" / ".bin"); !missing.empty()) {
    return fmt::format("缺少命令: {}", fmt::join(missing, ", "));
  }
  return {};
}

std::expected<StagedTree, std::string> StagedTree::stage(const fs::path& prefix) {
  StagedTree staged;
  staged.prefix_ = prefix;
  std::string tmpl = (prefix.parent_path() / (stage_prefix(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    const int err = errno;
    return std::unexpected(fmt::format("{}创建安装暂存目录失败: {}: {}", err == ENOSPC ? "磁盘空间不足：" : "",
                                       path_text(prefix.parent_path()), std::strerror(err)));
  }
  staged.stage_ = tmpl;
  for (const auto item : kTreeItems) {
    const fs::path from = prefix / std::string(item), to = staged.stage_ / std::string(item);
    std::error_code ec;
    const auto type = fs::symlink_status(from, ec).type();
    if (type == fs::file_type::not_found) continue;
    const bool want_dir = item == "node_modules";
    if (type != (want_dir ? fs::file_type::directory : fs::file_type::regular)) {
      return std::unexpected(fmt::format("{} 不是普通{}(可能是链接)，不安装", path_text(from), want_dir ? "目录" : "文件"));
    }
    if (want_dir) {
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    } else {
      fs::copy_file(from, to, ec);
    }
    if (ec) {
      return std::unexpected(fmt::format("{}复制 npm 目录 {} 失败: {}", no_space(ec) ? "磁盘空间不足：" : "",
                                         path_text(from), ec.message()));
    }
  }
  return staged;
}

StagedTree::StagedTree(StagedTree&& o) noexcept : prefix_(std::move(o.prefix_)), stage_(std::move(o.stage_)) {
  o.stage_.clear();
}

StagedTree& StagedTree::operator=(StagedTree&& o) noexcept {
  if (this != &o) {
    discard();
    prefix_ = std::move(o.prefix_);
    stage_ = std::move(o.stage_);
    o.stage_.clear();
  }
  return *this;
}

StagedTree::~StagedTree() { discard(); }

void StagedTree::discard() {
  if (stage_.empty()) return;
  std::error_code ec;
  fs::remove_all(stage_, ec);
  stage_.clear();
}

std::expected<void, std::string> StagedTree::restage() {
  discard();
  auto again = stage(prefix_);
  if (!again) return std::unexpected(again.error());
  *this = std::move(*again);
  return {};
}

std::expected<void, std::string> StagedTree::swap_in() {
  const fs::path record = prefix_ / std::string(kRecordName);
  json absent = json::array();
  for (const auto item : kTreeItems) {
    if (!present(prefix_ / std::string(item))) absent.push_back(item);
  }
  std::error_code ec;
  fs::create_directory(stage_ / std::string(kOldName), ec);
  if (ec) return std::unexpected(fmt::format("替换 npm 目录失败: {}", ec.message()));
  json doc{{"stage", stage_.filename().string()}, {"absent", absent}, {"done", false}};
  if (auto written = write_record(record, doc); !written) return written;
  for (const auto item : kTreeItems) {
    const fs::path live = prefix_ / std::string(item), fresh = stage_ / std::string(item);
    if (present(live)) fs::rename(live, stage_ / std::string(kOldName) / std::string(item), ec);
    if (!ec && present(fresh)) fs::rename(fresh, live, ec);
    if (ec) {
      const std::string why = ec.message();
      if (undo(prefix_, stage_, absent)) fs::remove(record, ec);
      return std::unexpected(fmt::format("替换 npm 目录失败: {}: {}", path_text(live), why));
    }
  }
  // The new tree is in place: from here on an interrupted run is finished, never undone.
  doc["done"] = true;
  if (auto written = write_record(record, doc); !written) {
    SPDLOG_WARN("[Dependency] {}; 新版本已就位", written.error());
  }
  discard();
  fs::remove(record, ec);
  return {};
}

void settle_staged_trees(const fs::path& prefix) {
  const fs::path record = prefix / std::string(kRecordName);
  const std::string mark = stage_prefix(prefix);
  auto body = platform::read_own_file(record, 64 * 1024);
  if (!body) {
    SPDLOG_WARN("[Dependency] 安装记录不可用，不处理: {}: {}", path_text(record), body.error().reason);
  } else if (*body) {
    const auto doc = json::parse(**body, nullptr, false);
    const auto name = doc.is_object() && doc.contains("stage") && doc["stage"].is_string()
                          ? doc["stage"].get<std::string>()
                          : std::string();
    const fs::path stage = prefix.parent_path() / name;
    std::error_code ec;
    if (!name.starts_with(mark) || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        (present(stage) && !real_dir(stage))) {
      SPDLOG_WARN("[Dependency] 安装记录不是本程序写的，不处理: {}", path_text(record));
    } else if (doc.value("done", false) == true) {
      fs::remove_all(stage, ec);
      fs::remove(record, ec);
      SPDLOG_INFO("[Dependency] 已完成被中断的安装(新版本已就位): {}", path_text(prefix));
    } else if (!present(stage) || undo(prefix, stage, doc.value("absent", json::array()))) {
      fs::remove_all(stage, ec);
      fs::remove(record, ec);
      SPDLOG_INFO("[Dependency] 已撤销被中断的安装，恢复安装前的版本: {}", path_text(prefix));
    }
  }
  if (present(record)) return;  // its copy is still needed
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(prefix.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(mark) && real_dir(it->path())) left.push_back(it->path());
  }
  for (const auto& stage : left) {
    fs::remove_all(stage, ec);
    SPDLOG_INFO("[Dependency] 删除被中断安装的暂存目录: {}", path_text(stage));
  }
}

}  // namespace brelm::brelm_agent_core::dependencies
