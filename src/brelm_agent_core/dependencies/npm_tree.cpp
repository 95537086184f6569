#include <brelm_agent_core/dependencies/npm_tree.hpp>

#include <brelm_agent_core/dependencies/npm_tools.hpp>
#include <platform/file_system.hpp>
#include <platform/own_file.hpp>
#include <platform/paths.hpp>
#include <shared_types/package_manifest.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::path_text;

namespace {

// npm's lock files of a large tree run to megabytes; one larger than this is not npm's.
constexpr std::uint64_t kMaxLockBytes = 256 * 1024 * 1024;
// More packages than this in one dependency tree is not a tree npm made.
constexpr std::size_t kMaxPackages = 50000;

// What npm changes in the prefix, in the order the swap moves them (the manifest last: a prefix
// whose manifest is the new one has the new tree).
constexpr std::array<std::string_view, 3> kTreeItems{"node_modules", "package-lock.json", "package.json"};
constexpr std::string_view kRecordName = ".brelm-swap.json";
// The package folders whose linked files an install script of a failed installation changed.
constexpr std::string_view kChangedName = ".brelm-changed.json";
constexpr std::uint64_t kMaxChangedBytes = 4 * 1024 * 1024;
// replace_file's fresh file beside a record: the record's name, this, and mkostemp's six letters.
constexpr std::string_view kFreshMark = ".tmp-";
constexpr std::string_view kStageMark = ".brelm-stage-";
// mkdtemp's six random letters and digits after the mark.
constexpr std::size_t kStageSuffix = 6;
constexpr std::string_view kOldName = "old";
// npm's record of the tree as it last left it, which it trusts over the folders while it is newer
// than every one of them (by the folders' modification times).
constexpr std::string_view kHiddenLock = ".package-lock.json";
// The same words as the kind of npm failure (npm_failure_lead_in), so the lead-in is never doubled.
constexpr std::string_view kNoSpaceLead = "磁盘空间不足：";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The folder the prefix is, the links on the way to it resolved: its stages go beside that folder.
fs::path real_folder(const fs::path& prefix) {
  std::error_code ec;
  auto real = fs::canonical(prefix, ec);
  return ec ? prefix : real;
}

// Beside the prefix a stage's name begins with the folder's own, so that the stages of two
// prefixes side by side never meet; inside it the mark alone.
std::string beside_mark(const fs::path& real) { return "." + real.filename().string() + std::string(kStageMark); }

bool stage_name_of(std::string_view name, std::string_view mark) {
  if (!name.starts_with(mark) || name.size() != mark.size() + kStageSuffix) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Where the stage of that name lies, when the name is of a form this program makes.
std::optional<fs::path> stage_place(const fs::path& real, std::string_view name) {
  if (stage_name_of(name, kStageMark)) return real / std::string(name);
  if (stage_name_of(name, beside_mark(real))) return real.parent_path() / std::string(name);
  return std::nullopt;
}

// Whether the folder is the root of a mount of its own: a rename out of it fails whatever device
// lies beneath (a bind mount shares its device with its parent).
bool mount_root(const fs::path& dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {}, parent {};
  return ::stat(dir.c_str(), &self) != 0 || ::stat(dir.parent_path().c_str(), &parent) != 0 ||
         self.st_dev != parent.st_dev;
}

// A full disk, whatever words the file system has for it (tmpfs turns a short write into EIO).
bool out_of_room(int err, const fs::path& where) {
  if (err == ENOSPC || err == EDQUOT) return true;
  struct statvfs vfs {};
  return (err == EIO || err == EFBIG) && ::statvfs(where.c_str(), &vfs) == 0 && (vfs.f_bavail == 0 || vfs.f_favail == 0);
}

std::string_view room_lead(int err, const fs::path& where) { return out_of_room(err, where) ? kNoSpaceLead : ""; }

// Gives `p` (never what a link leads to) the access and modification times of `st`. A folder that
// keeps a newer time only makes npm read the folders rather than its record, so a failure is
// harmless where it is not checked.
int keep_times(const fs::path& p, const struct stat& st) {
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, p.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The package folder below a tree that the file `rel` (below the same tree) lies in, the innermost
// one ("node_modules/a/node_modules/@s/b"); empty when it lies in none.
std::string package_folder_of(const std::string& rel) {
  std::vector<std::string> parts;
  for (const auto& part : fs::path(rel)) parts.push_back(part.string());
  std::size_t end = 0;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] != "node_modules" || parts[i + 1].starts_with(".")) continue;
    if (!parts[i + 1].starts_with("@")) {
      end = i + 2;
    } else if (i + 3 < parts.size()) {
      end = i + 3;
    }
  }
  fs::path folder;
  for (std::size_t i = 0; i < end; ++i) folder /= parts[i];
  return folder.generic_string();
}

// The package's name as npm knows it, from its folder below the tree.
std::string package_name_of(const std::string& folder) {
  const fs::path p(folder);
  const std::string last = p.filename().string();
  const std::string scope = p.parent_path().filename().string();
  return scope.starts_with("@") ? scope + "/" + last : last;
}

// The package folders a failed installation recorded as changed by an install script. A record that
// is not a usable file of ours counts as none (it is replaced when the next failure is recorded).
std::set<std::string> recorded_changes(const fs::path& root) {
  std::set<std::string> out;
  auto body = platform::read_own_file(root / std::string(kChangedName), kMaxChangedBytes);
  if (!body || !*body) return out;
  const auto doc = json::parse(**body, nullptr, false);
  if (!doc.is_object() || !doc.contains("packages") || !doc["packages"].is_array()) return out;
  for (const auto& v : doc["packages"]) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

// The file or folder itself (no link followed), to tell the one a swap moved from another in its place.
json identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return nullptr;
  return json{{"dev", static_cast<std::uint64_t>(st.st_dev)}, {"ino", static_cast<std::uint64_t>(st.st_ino)}};
}

// Writes `data` into the new file `file` of a stage (never over anything there), without waiting
// for the disk: a stage that does not become the tree is thrown away whole. The errno of the step
// that failed, or 0.
int write_new(const fs::path& file, std::string_view data, mode_t mode) {
  auto written = platform::replace_file(file, data, {.mode = mode & 07777, .only_new = true, .sync = false});
  return written ? 0 : written.error().error_number;
}

// Replaces the file `file` (a stage's own copy) by `data`. The file and its folder keep their
// times: npm judges its record of the tree by them.
int rewrite(const fs::path& file, std::string_view data, mode_t mode) {
  auto written = platform::replace_file(file, data, {.mode = mode & 07777, .times = platform::FileTimes::Kept, .sync = false});
  return written ? 0 : written.error().error_number;
}

// npm records a local file it installed (a tarball from the cache: "file:../cache/x.tgz") relative
// to the folder it was given as the prefix, in package.json and in both lock files. A stage one
// level deeper than the prefix (inside it) needs those locations said from where npm then stands,
// and back again before the stage becomes the tree. Rewrites every such location in the records
// under `dir` from relative to `from` into relative to `to`; the rest of each file stays byte for
// byte as npm wrote it. The errno and the file of a step that failed.
struct RecordFailure {
  int err = 0;
  fs::path file;
};
std::optional<RecordFailure> move_file_locations(const fs::path& dir, const fs::path& from, const fs::path& to) {
  auto located = [&](const std::string& spec) -> std::optional<std::string> {
    if (!spec.starts_with("file:")) return std::nullopt;
    const std::string rest = spec.substr(5);
    if (rest.empty() || rest.front() == '/' || rest.front() == '~') return std::nullopt;
    const fs::path rel = (from / rest).lexically_normal().lexically_relative(to);
    if (rel.empty()) return std::nullopt;
    std::string moved = "file:" + rel.generic_string();
    if (moved == spec) return std::nullopt;
    return moved;
  };
  const std::array<std::pair<fs::path, bool>, 3> records{std::pair(dir / "package.json", false),
                                                        std::pair(dir / "package-lock.json", true),
                                                        std::pair(dir / "node_modules" / std::string(kHiddenLock), true)};
  for (const auto& [file, lock] : records) {
    auto body = platform::read_own_file(file, kMaxLockBytes);
    if (!body || !*body) continue;  // npm's own file or none: it reads them itself
    const auto doc = json::parse(**body, nullptr, false);
    if (!doc.is_object()) continue;
    std::map<std::string, std::string> moves;
    auto note = [&](const json& v) {
      if (!v.is_string()) return;
      if (auto moved = located(v.get<std::string>())) moves.emplace(v.get<std::string>(), std::move(*moved));
    };
    auto specs_of = [&](const json& manifest) {
      for (const char* field : {"dependencies", "optionalDependencies", "devDependencies", "peerDependencies"}) {
        if (auto it = manifest.find(field); it != manifest.end() && it->is_object()) {
          for (const auto& v : *it) note(v);
        }
      }
    };
    if (!lock) {
      specs_of(doc);
    } else {
      if (auto packages = doc.find("packages"); packages != doc.end() && packages->is_object()) {
        for (const auto& [key, entry] : packages->items()) {
          if (!entry.is_object()) continue;
          if (key.empty()) specs_of(entry);
          if (auto r = entry.find("resolved"); r != entry.end()) note(*r);
        }
      }
      // The older lock form's tree of entries, whose versions name the file.
      std::function<void(const json&, int)> tree = [&](const json& node, int depth) {
        auto deps = node.find("dependencies");
        if (depth > 64 || deps == node.end() || !deps->is_object()) return;
        for (const auto& entry : *deps) {
          if (!entry.is_object()) continue;
          if (auto v = entry.find("version"); v != entry.end()) note(*v);
          if (auto r = entry.find("resolved"); r != entry.end()) note(*r);
          tree(entry, depth + 1);
        }
      };
      tree(doc, 0);
    }
    if (moves.empty()) continue;
    // In one pass over the text, so that no location is moved twice.
    const std::string& text = **body;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t quote = text.find("\"file:"); quote != std::string::npos; quote = text.find("\"file:", at)) {
      std::size_t end = quote + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) break;
      out.append(text, at, quote - at);
      const std::string token = text.substr(quote, end + 1 - quote);
      const auto value = json::parse(token, nullptr, false);
      auto it = value.is_string() ? moves.find(value.get<std::string>()) : moves.end();
      out += it == moves.end() ? token : json(it->second).dump();
      at = end + 1;
    }
    out.append(text, at, std::string::npos);
    struct stat st {};
    const mode_t mode = ::lstat(file.c_str(), &st) == 0 ? st.st_mode : 0644;
    if (int err = rewrite(file, out, mode); err != 0) return RecordFailure{err, file};
  }
  return std::nullopt;
}

// Builds a stage of the prefix's tree: every folder made anew with the times of the one it stands
// for, every file npm leaves alone a hard link to the prefix's, the records npm rewrites in place
// (node_modules/.package-lock.json, each package's package.json) copies of their own. A package
// folder without a readable package.json, one whose files an install script changed, and anything
// that is no folder, regular file or link are left out and named in the log.
class StageBuilder {
 public:
  enum class Kind { Plain, Modules, Scope, Package };
  struct Failure {
    int err = 0;
    fs::path path;
  };
  struct Linked {
    fs::path from;
    struct stat st {};
  };

  // `root`: the folder whose tree is staged; `changed`: its package folders to leave out.
  StageBuilder(fs::path root, std::set<std::string> changed) : root_(std::move(root)), changed_(std::move(changed)) {}

  // Stages the folder `from` as `to` (not there yet); false when that failed (see failure).
  bool folder(const fs::path& from, const fs::path& to, Kind kind) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(errno, from);
    return folder(from, to, kind, st);
  }
  const std::optional<Failure>& failure() const { return failure_; }
  // Package folders left out: npm's record of the tree no longer holds.
  std::size_t packages_left_out() const { return packages_left_out_; }
  // The files linked, each as it was before its link was made.
  std::vector<Linked>& linked() { return linked_; }

 private:
  bool fail(int err, const fs::path& at) {
    failure_ = Failure{err, at};
    return false;
  }

  bool folder(const fs::path& from, const fs::path& to, Kind kind, const struct stat& self) {
    std::optional<std::string> manifest;
    mode_t manifest_mode = 0644;
    if (kind == Kind::Package && changed_.contains(from.lexically_relative(root_).generic_string())) {
      ++packages_left_out_;
      SPDLOG_WARN("[Dependency] 安装暂存略过安装脚本改动过的包，由 npm 重新安装: {}", path_text(from));
      return true;
    }
    if (kind == Kind::Package) {
      const fs::path file = from / "package.json";
      auto body = platform::read_own_file(file, shared_types::kMaxPackageManifestBytes);
      if (body && *body && shared_types::parse_package_manifest(**body)) manifest = std::move(**body);
      struct stat st {};
      if (!manifest || ::lstat(file.c_str(), &st) != 0) {
        ++packages_left_out_;
        SPDLOG_WARN("[Dependency] 安装暂存略过不完整的包(缺少可读的 package.json)，由 npm 重新安装: {}", path_text(from));
        return true;
      }
      manifest_mode = st.st_mode;
    }
    if (::mkdir(to.c_str(), 0700) != 0) return fail(errno, to);
    if (manifest) {
      if (int err = write_new(to / "package.json", *manifest, manifest_mode); err != 0) return fail(err, to / "package.json");
    }
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (manifest && name == "package.json") continue;
      if (!entry(it->path(), to / name, kind)) return false;
    }
    if (ec) return fail(ec.value(), from);
    if (::chmod(to.c_str(), self.st_mode & 07777) != 0) return fail(errno, to);
    // Last, once nothing more is made in it.
    (void)keep_times(to, self);
    return true;
  }

  bool entry(const fs::path& from, const fs::path& to, Kind in) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(errno, from);
    const std::string name = from.filename().string();
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(from, ec);
      if (ec) return fail(ec.value(), from);
      if (::symlink(target.c_str(), to.c_str()) != 0) return fail(errno, to);
      return true;
    }
    if (S_ISDIR(st.st_mode)) {
      Kind kind = Kind::Plain;
      if (in == Kind::Modules && name.starts_with("@")) {
        kind = Kind::Scope;
      } else if ((in == Kind::Modules || in == Kind::Scope) && !name.starts_with(".")) {
        kind = Kind::Package;
      } else if ((in == Kind::Plain || in == Kind::Package) && name == "node_modules") {
        kind = Kind::Modules;
      }
      return folder(from, to, kind, st);
    }
    if (S_ISREG(st.st_mode)) {
      if (in == Kind::Modules && name == kHiddenLock) return copy(from, to, st);
      if (::link(from.c_str(), to.c_str()) == 0) {
        linked_.push_back(Linked{from, st});
        return true;
      }
      // Where a link cannot be made (a file of another user's, a mount inside the tree), a copy.
      if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EACCES) return copy(from, to, st);
      return fail(errno, to);
    }
    SPDLOG_WARN("[Dependency] 安装暂存略过特殊文件(不是文件、文件夹或链接，如 FIFO、套接字): {}", path_text(from));
    return true;
  }

  // A copy of the regular file `from` with its mode and times, opened without following a link or
  // waiting.
  bool copy(const fs::path& from, const fs::path& to, const struct stat& was) {
    auto copied = platform::copy_regular_file(from, to, was.st_mode & 07777, platform::FileTimes::Kept);
    return copied ? true : fail(copied.error().error_number, copied.error().file);
  }

  fs::path root_;
  std::set<std::string> changed_;
  std::optional<Failure> failure_;
  std::size_t packages_left_out_ = 0;
  std::vector<Linked> linked_;
};

// Renamed into place, after the bytes are on disk, so a reader finds the old record or the new.
std::expected<void, std::string> write_record(const fs::path& file, const json& doc) {
  if (auto written = platform::replace_file(file, doc.dump()); !written) {
    return std::unexpected(fmt::format("{}写入安装记录失败: {}", room_lead(written.error().error_number, file.parent_path()),
                                       written.error().reason));
  }
  return {};
}

enum class Undo { Done, Untouched, Failed, Refused };
struct UndoResult {
  Undo kind = Undo::Untouched;
  std::vector<std::string> restored;   // put back from old/
  std::vector<std::string> withdrawn;  // taken back into the stage, with nothing set aside for them
};

// Puts the prefix's tree back as the swap found it, by what the stage shows: each item in the
// stage's old/ (which only the swap fills) returns to its place, and a live item goes back into
// the stage only when it is the very one the record names as moved in (an older record names
// none: then only where old/ holds the one it replaced). An old/ holding anything but what the
// tree holds there (a link, a file for the folder) is refused whole. Failed: a rename failed; the
// record then stays for the next try.
UndoResult undo(const fs::path& real, const fs::path& stage, const json& doc) {
  UndoResult result;
  const fs::path old = stage / std::string(kOldName);
  if (present(old) && !real_dir(old)) return {Undo::Refused, {}, {}};
  for (const auto item : kTreeItems) {
    std::error_code ec;
    const auto type = fs::symlink_status(old / std::string(item), ec).type();
    if (type == fs::file_type::not_found) continue;
    if (type != (item == "node_modules" ? fs::file_type::directory : fs::file_type::regular)) {
      return {Undo::Refused, {}, {}};
    }
  }
  const json* fresh = doc.contains("fresh") && doc["fresh"].is_object() ? &doc["fresh"] : nullptr;
  for (auto it = kTreeItems.rbegin(); it != kTreeItems.rend(); ++it) {
    const std::string item(*it);
    const fs::path live = real / item, staged = stage / item, set_aside = old / item;
    const bool was_set_aside = present(set_aside);
    bool moved_in = false;
    if (present(live) && !present(staged)) {
      moved_in = fresh ? fresh->contains(item) && (*fresh)[item] == identity(live) : was_set_aside;
    }
    std::error_code ec;
    if (moved_in) {
      fs::rename(live, staged, ec);
      if (!ec && !was_set_aside) result.withdrawn.push_back(item);
    }
    if (!ec && was_set_aside) {
      if (present(live)) {
        SPDLOG_ERROR("[Dependency] 撤销被中断的安装失败: {} 处已有其他内容", path_text(live));
        return {Undo::Failed, {}, {}};
      }
      fs::rename(set_aside, live, ec);
      if (!ec) result.restored.push_back(item);
    }
    if (ec) {
      SPDLOG_ERROR("[Dependency] 撤销被中断的安装失败: {}: {}", path_text(live), ec.message());
      return {Undo::Failed, {}, {}};
    }
  }
  result.kind = result.restored.empty() && result.withdrawn.empty() ? Undo::Untouched : Undo::Done;
  return result;
}

// Says what an undo put back and what it took away.
void log_undone(const fs::path& prefix, const UndoResult& r) {
  if (!r.restored.empty()) {
    SPDLOG_INFO("[Dependency] 已撤销被中断的安装，恢复安装前的版本: {} (恢复 {}{}{})", path_text(prefix),
                fmt::join(r.restored, ", "), r.withdrawn.empty() ? "" : "; 撤下 ", fmt::join(r.withdrawn, ", "));
  } else {
    SPDLOG_INFO("[Dependency] 已撤销被中断的安装，撤下其放入的 {} (没有安装前的版本需要恢复): {}",
                fmt::join(r.withdrawn, ", "), path_text(prefix));
  }
}

// Removes the fresh files replace_file left beside the program's records when it was killed before
// its rename ("<record>.tmp-" and six letters or digits), and only regular files of that form.
void remove_fresh_leftovers(const fs::path& real) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(real, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto record : {kRecordName, kChangedName}) {
      const std::string mark = std::string(record) + std::string(kFreshMark);
      if (stage_name_of(name, mark) && fs::symlink_status(it->path(), ec).type() == fs::file_type::regular) {
        left.push_back(it->path());
      }
    }
  }
  for (const auto& file : left) {
    fs::remove(file, ec);
    SPDLOG_INFO("[Dependency] 删除被中断安装留下的临时记录: {}", path_text(file));
  }
}

}  // namespace

std::string package_not_whole(const fs::path& root, const std::string& name) {
  const fs::path top = root / "node_modules" / name;
  // The manifest of a package folder (a folder, or a link npm made to one).
  auto manifest_of = [](const fs::path& package_dir) -> std::optional<shared_types::PackageManifest> {
    std::error_code ec;
    if (fs::status(package_dir, ec).type() != fs::file_type::directory) return std::nullopt;
    auto manifest = shared_types::read_package_manifest(platform::real_file_system(), path_text(package_dir),
                                                        platform::FileOrigin::Own);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
  };
  // Where Node.js finds `dep` for the package in `from`: the nearest node_modules up to `root`'s.
  auto resolve = [&root](const fs::path& from, const std::string& dep) -> std::optional<fs::path> {
    for (fs::path at = from;; at = at.parent_path()) {
      if (auto candidate = at / "node_modules" / dep; present(candidate)) return candidate;
      if (at == root || at.parent_path() == at || !at.string().starts_with(root.string())) return std::nullopt;
    }
  };
  const std::set<std::string> changed = recorded_changes(root);
  auto manifest = manifest_of(top);
  if (!manifest) return "缺少可读的 package.json";
  std::vector<std::pair<fs::path, shared_types::PackageManifest>> pending{{top, std::move(*manifest)}};
  std::set<fs::path> seen{top};
  while (!pending.empty()) {
    auto [dir, package] = std::move(pending.back());
    pending.pop_back();
    if (const std::string folder = dir.lexically_relative(root).generic_string(); changed.contains(folder)) {
      return fmt::format("安装脚本改动过 {} 的文件，需重新安装", package_name_of(folder));
    }
    for (const auto& dep : package.required_dependencies) {
      if (!is_valid_npm_package_name(dep)) continue;
      auto found = resolve(dir, dep);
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
  staged.real_ = real_folder(prefix);
  const fs::path& real = staged.real_;
  // Beside the folder, where its parent is on the same mount and takes a folder of ours; inside
  // it otherwise.
  std::string tmpl;
  int err = 0;
  const bool own_mount = mount_root(real);
  if (!own_mount) {
    tmpl = (real.parent_path() / (beside_mark(real) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) err = errno;
  }
  if (own_mount || err == EACCES || err == EPERM || err == EROFS) {
    staged.inside_ = true;
    tmpl = (real / (std::string(kStageMark) + "XXXXXX")).string();
    err = ::mkdtemp(tmpl.data()) ? 0 : errno;
  }
  if (err != 0) {
    const fs::path where = fs::path(tmpl).parent_path();
    return std::unexpected(fmt::format("{}创建安装暂存目录失败: {}: {}", room_lead(err, where), path_text(where),
                                       std::strerror(err)));
  }
  staged.stage_ = tmpl;
  auto failed = [&](int e, const fs::path& at) {
    return std::unexpected(fmt::format("{}复制 npm 目录 {} 失败: {}", room_lead(e, staged.stage_), path_text(at),
                                       std::strerror(e)));
  };
  StageBuilder builder(real, recorded_changes(real));
  for (const auto item : kTreeItems) {
    const fs::path from = real / std::string(item), to = staged.stage_ / std::string(item);
    std::error_code ec;
    const auto type = fs::symlink_status(from, ec).type();
    if (type == fs::file_type::not_found) continue;
    const bool want_dir = item == "node_modules";
    if (type != (want_dir ? fs::file_type::directory : fs::file_type::regular)) {
      return std::unexpected(fmt::format("{} 不是普通{}(可能是链接)，不安装", path_text(from), want_dir ? "目录" : "文件"));
    }
    if (want_dir) {
      if (!builder.folder(from, to, StageBuilder::Kind::Modules)) {
        return failed(builder.failure()->err, builder.failure()->path);
      }
      continue;
    }
    auto body = platform::read_own_file(from, kMaxLockBytes);
    if (!body || !*body) {
      return std::unexpected(fmt::format("读取 npm 记录 {} 失败: {}", path_text(from), body ? "" : body.error().reason));
    }
    struct stat st {};
    if (int e = write_new(to, **body, ::lstat(from.c_str(), &st) == 0 ? st.st_mode : 0644); e != 0) return failed(e, to);
  }
  if (builder.packages_left_out() > 0) {
    // npm's record names the packages left out as present: without it npm reads the folders.
    // Otherwise it kept its own time, as the folders kept theirs.
    std::error_code ec;
    fs::remove(staged.stage_ / "node_modules" / std::string(kHiddenLock), ec);
  }
  if (staged.inside_) {
    if (auto f = move_file_locations(staged.stage_, real, staged.stage_)) return failed(f->err, f->file);
  }
  staged.linked_.reserve(builder.linked().size());
  for (const auto& l : builder.linked()) {
    staged.linked_.push_back(Linked{l.from.lexically_relative(real).generic_string(), l.st.st_dev, l.st.st_ino,
                                    l.st.st_ctim, l.st.st_mtim, l.st.st_size, l.st.st_mode, l.st.st_uid, l.st.st_gid});
  }
  return staged;
}

StagedTree::StagedTree(StagedTree&& o) noexcept
    : prefix_(std::move(o.prefix_)),
      real_(std::move(o.real_)),
      stage_(std::move(o.stage_)),
      inside_(o.inside_),
      linked_(std::move(o.linked_)),
      changed_(std::move(o.changed_)) {
  o.stage_.clear();
}

StagedTree& StagedTree::operator=(StagedTree&& o) noexcept {
  if (this != &o) {
    discard();
    prefix_ = std::move(o.prefix_);
    real_ = std::move(o.real_);
    stage_ = std::move(o.stage_);
    inside_ = o.inside_;
    linked_ = std::move(o.linked_);
    changed_ = std::move(o.changed_);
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

void StagedTree::repair(const std::string& name) {
  const fs::path package = stage_ / "node_modules" / name;
  if (!present(package)) return;
  const std::string why = package_not_whole(stage_, name);
  if (why.empty()) return;
  SPDLOG_WARN("[Dependency] {} 不完整({})，由 npm 重新安装", name, why);
  std::error_code ec;
  fs::remove_all(package, ec);
  fs::remove(stage_ / "node_modules" / std::string(kHiddenLock), ec);
}

std::expected<void, std::string> StagedTree::restage() {
  // What the earlier run's scripts changed is told apart before the new stage's links are counted.
  note_changes();
  auto changed = std::move(changed_);
  discard();
  auto again = stage(prefix_);
  if (!again) return std::unexpected(again.error());
  *this = std::move(*again);
  changed_.merge(changed);
  return {};
}

namespace {
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
}  // namespace

void StagedTree::note_changes() {
  for (const auto& l : linked_) {
    struct stat st {};
    if (::lstat((real_ / l.rel).c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) continue;
    // A link made or removed changes the time of the inode's change as well, and npm removes the
    // links of every package it replaces: only content, mode and owner tell a write through one.
    if (same_time(st.st_ctim, l.ctime)) continue;
    if (same_time(st.st_mtim, l.mtime) && st.st_size == l.size && st.st_mode == l.mode && st.st_uid == l.uid &&
        st.st_gid == l.gid) {
      continue;
    }
    if (auto folder = package_folder_of(l.rel); !folder.empty()) changed_.insert(std::move(folder));
  }
}

std::vector<std::string> StagedTree::keep_changed_packages() {
  // A stage swapped in is gone, and one that holds the tree of a swap it could not undo is not looked
  // through.
  if (stage_.empty()) return {};
  note_changes();
  if (changed_.empty()) return {};
  std::set<std::string> all = recorded_changes(real_);
  all.insert(changed_.begin(), changed_.end());
  const json doc{{"packages", all}};
  if (auto written = platform::replace_file(real_ / std::string(kChangedName), doc.dump()); !written) {
    SPDLOG_WARN("[Dependency] 记录被安装脚本改动的包失败: {}", written.error().reason);
  }
  std::vector<std::string> names;
  for (const auto& folder : changed_) {
    if (auto name = package_name_of(folder); std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
  SPDLOG_WARN("[Dependency] 安装脚本改动了已安装包的文件: {}", fmt::join(changed_, ", "));
  return names;
}

std::expected<void, std::string> StagedTree::swap_in() {
  if (inside_) {
    if (auto f = move_file_locations(stage_, stage_, real_)) {
      return std::unexpected(fmt::format("{}替换 npm 目录失败: {}: {}", room_lead(f->err, stage_), path_text(f->file),
                                         std::strerror(f->err)));
    }
  }
  const fs::path record = real_ / std::string(kRecordName);
  // Each item the swap moves in, as itself: an undo takes back only these.
  json fresh = json::object();
  for (const auto item : kTreeItems) {
    if (present(stage_ / std::string(item))) fresh[std::string(item)] = identity(stage_ / std::string(item));
  }
  std::error_code ec;
  fs::create_directory(stage_ / std::string(kOldName), ec);
  if (ec) return std::unexpected(fmt::format("{}替换 npm 目录失败: {}", room_lead(ec.value(), stage_), ec.message()));
  json doc{{"stage", stage_.filename().string()}, {"fresh", fresh}, {"done", false}};
  if (auto written = write_record(record, doc); !written) return written;
  for (const auto item : kTreeItems) {
    const fs::path live = real_ / std::string(item), staged = stage_ / std::string(item);
    if (present(live)) fs::rename(live, stage_ / std::string(kOldName) / std::string(item), ec);
    if (!ec && present(staged)) fs::rename(staged, live, ec);
    if (ec) {
      const std::string why = fmt::format("替换 npm 目录失败: {}: {}", path_text(live), ec.message());
      if (undo(real_, stage_, doc).kind != Undo::Failed) {
        fs::remove(record, ec);
        return std::unexpected(why);
      }
      // The stage holds the tree as it was: it stays, named by the record, for the next settle.
      const fs::path kept = std::exchange(stage_, fs::path());
      SPDLOG_ERROR("[Dependency] 安装前的版本保留在暂存目录，下次使用时恢复: {}", path_text(kept));
      return std::unexpected(fmt::format("{}; 安装前的版本保留在 {}，下次使用时恢复", why, path_text(kept)));
    }
  }
  // The new tree is in place: from here on an interrupted run is finished, never undone.
  doc["done"] = true;
  if (auto written = write_record(record, doc); !written) {
    SPDLOG_WARN("[Dependency] {}; 新版本已就位", written.error());
  }
  // The packages an install script had changed were left out of the stage: npm put them in anew.
  fs::remove(real_ / std::string(kChangedName), ec);
  discard();
  fs::remove(record, ec);
  return {};
}

void settle_staged_trees(const fs::path& prefix) {
  const fs::path real = real_folder(prefix);
  const fs::path record = real / std::string(kRecordName);
  remove_fresh_leftovers(real);
  auto body = platform::read_own_file(record, 64 * 1024);
  if (!body && body.error().unfit()) {
    // Not a record this program wrote (a folder, a link, a FIFO): it would stop every swap, and
    // every removal of a stage, for good.
    if (auto aside = platform::set_aside(record)) {
      SPDLOG_WARN("[Dependency] 安装记录位置上不是本程序的文件({})，已移到 {}", body.error().reason, path_text(*aside));
    } else {
      SPDLOG_WARN("[Dependency] 安装记录不可用，不处理: {}: {}; {}", path_text(record), body.error().reason, aside.error());
    }
  } else if (!body) {
    SPDLOG_WARN("[Dependency] 安装记录不可用，不处理: {}: {}", path_text(record), body.error().reason);
  } else if (*body) {
    const auto doc = json::parse(**body, nullptr, false);
    const auto name = doc.is_object() && doc.contains("stage") && doc["stage"].is_string()
                          ? doc["stage"].get<std::string>()
                          : std::string();
    const auto stage = stage_place(real, name);
    std::error_code ec;
    if (!stage || (present(*stage) && !real_dir(*stage))) {
      SPDLOG_WARN("[Dependency] 安装记录不是本程序写的，不处理: {}", path_text(record));
    } else if (doc.value("done", false) == true) {
      fs::remove_all(*stage, ec);
      fs::remove(record, ec);
      SPDLOG_INFO("[Dependency] 已完成被中断的安装(新版本已就位): {}", path_text(prefix));
    } else if (!present(*stage)) {
      // Nothing to put back from: the tree stays as it is, and the check judges it.
      SPDLOG_ERROR("[Dependency] 安装记录所指的暂存目录不存在，无法恢复安装前的版本: {}", path_text(*stage));
      fs::remove(record, ec);
    } else {
      const UndoResult undone = undo(real, *stage, doc);
      switch (undone.kind) {
        case Undo::Done:
          fs::remove_all(*stage, ec);
          fs::remove(record, ec);
          log_undone(prefix, undone);
          break;
        case Undo::Untouched:
          fs::remove_all(*stage, ec);
          fs::remove(record, ec);
          SPDLOG_INFO("[Dependency] 被中断的安装尚未改动 npm 目录，删除其暂存目录: {}", path_text(*stage));
          break;
        case Undo::Refused:
          SPDLOG_WARN("[Dependency] 暂存目录里不是本程序移出的版本，不处理: {}", path_text(*stage));
          break;
        case Undo::Failed: break;  // said; the record stays for the next try
      }
    }
  }
  if (present(record)) return;  // its stage is still needed
  std::error_code ec;
  std::vector<fs::path> left;
  for (const auto& [dir, mark] : {std::pair(real.parent_path(), beside_mark(real)), std::pair(real, std::string(kStageMark))}) {
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (stage_name_of(it->path().filename().string(), mark) && real_dir(it->path())) left.push_back(it->path());
    }
    ec.clear();
  }
  for (const auto& stage : left) {
    fs::remove_all(stage, ec);
    SPDLOG_INFO("[Dependency] 删除被中断安装的暂存目录: {}", path_text(stage));
  }
}

}  // namespace brelm::brelm_agent_core::dependencies
