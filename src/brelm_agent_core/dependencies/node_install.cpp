#include <brelm_agent_core/dependencies/node_install.hpp>

#include <brelm_agent_core/dependencies/version.hpp>
#include <platform/own_file.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string NodeRelease::file_name() const {
  return fmt::format("node-v{}-{}-{}.{}", version, platform, arch, extension);
}
std::string NodeRelease::archive_url() const {
  return fmt::format("{}/v{}/{}", mirror, version, file_name());
}
std::string NodeRelease::checksums_url() const {
  return fmt::format("{}/v{}/SHASUMS256.txt", mirror, version);
}
std::string NodeRelease::default_arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

std::optional<std::string> find_checksum(std::string_view shasums, std::string_view file_name) {
  std::size_t pos = 0;
  while (pos < shasums.size()) {
    auto nl = shasums.find('\n', pos);
    if (nl == std::string_view::npos) nl = shasums.size();
    auto t = tokens(shasums.substr(pos, nl - pos));
    pos = nl + 1;
    if (t.size() != 2) continue;
    std::string_view name = t[1];
    if (name.starts_with('*')) name.remove_prefix(1);  // binary-mode marker of sha256sum
    if (name != file_name || t[0].size() != 64) continue;
    std::string hex;
    for (char c : t[0]) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
      hex.push_back(c);
    }
    return hex;
  }
  return std::nullopt;
}

std::expected<std::string, DependencyError> sha256_file(const fs::path& path) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return std::unexpected(DependencyError::install("SHA-256 unavailable"));
  auto opened = platform::open_own_file(path, O_RDONLY, UINT64_MAX);
  if (!opened || !*opened) {
    const std::string why = opened ? std::strerror(ENOENT) : opened.error().reason;
    return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), why)));
  }
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t got = ::read((*opened)->get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    if (got == 0) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(got));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

namespace {

// A failed file operation, led by 磁盘空间不足 when the disk is full.
std::unexpected<DependencyError> io_error(const fs::path& p, const std::error_code& ec) {
  const bool full = ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
  return std::unexpected(DependencyError::io(fmt::format("{}{}: {}", full ? "磁盘空间不足：" : "", p.string(), ec.message())));
}

// The folders of a release that belong in the target; README.md, LICENSE and the like at the
// archive's top stay out, so no file of the user's with such a name is ever replaced.
constexpr std::string_view kRuntimeFolders[] = {"bin", "include", "lib", "share"};

bool is_directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links: a link to a folder is a folder to merge into
}

// Moves one entry so that a move killed half-way can be made again: `s` is either whole where it
// was or gone, never half copied. Across file systems (a linked folder elsewhere) the entry is
// copied beside `d` first and renamed into place, and only then is `s` taken away (renamed to
// `gone`, in the staging's own file system, then removed).
std::expected<void, DependencyError> move_entry(const fs::path& s, const fs::path& d, const fs::path& gone) {
  std::error_code ec;
  fs::rename(s, d, ec);  // replaces a file or link atomically
  if (ec != std::errc::cross_device_link) {
    if (ec) return io_error(d, ec);
    return {};
  }
  const fs::path part = d.parent_path() / ("." + d.filename().string() + ".node-install-part");
  ec.clear();
  fs::remove_all(part, ec);  // left by a move that was killed
  ec.clear();
  fs::copy(s, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(part, d, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(part, ignored);
    return io_error(d, ec);
  }
  fs::rename(s, gone, ec);
  fs::remove_all(ec ? s : gone, ec);
  return {};
}

class TreeMover {
 public:
  explicit TreeMover(fs::path trash) : trash_(std::move(trash)) {}

  // `dry_run` only looks for what would make the move stop half-way, so that it stops before
  // anything has moved. `linked`: `dst` lies under a link to a folder elsewhere.
  std::expected<void, DependencyError> merge(const fs::path& src, const fs::path& dst, const fs::path& rel,
                                             bool dry_run, bool linked) {
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return io_error(src, ec);
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return io_error(src, ec);
    std::sort(entries.begin(), entries.end());
    // The runtime's own folder of commands goes last: node and npm appear only once the packages
    // they run are in place.
    if (rel.empty()) {
      std::stable_partition(entries.begin(), entries.end(), [](const fs::path& e) { return e.filename() != "bin"; });
    }
    // Package folders are replaced whole: no file of an older version may survive next to the new.
    const bool replace_whole = rel == fs::path("lib") / "node_modules";
    for (const auto& s : entries) {
      const auto name = s.filename();
      if (rel.empty() && std::find(std::begin(kRuntimeFolders), std::end(kRuntimeFolders), name.string()) ==
                             std::end(kRuntimeFolders)) {
        continue;
      }
      const fs::path d = dst / name;
      const auto st = fs::symlink_status(s, ec);
      if (ec) return io_error(s, ec);
      const auto dt = fs::symlink_status(d, ec);
      const bool d_exists = !ec && dt.type() != fs::file_type::not_found;
      const bool d_link = d_exists && dt.type() == fs::file_type::symlink;
      const bool s_dir = st.type() == fs::file_type::directory;
      // A link the user made to a folder (dotfile managers do) is merged into, never replaced.
      const bool d_dir = d_exists && (d_link ? is_directory_at(d) : dt.type() == fs::file_type::directory);
      if (s_dir && d_dir && !replace_whole) {
        if (auto r = merge(s, d, rel / name, dry_run, linked || d_link); !r) return r;
        continue;
      }
      if (d_exists && s_dir != d_dir && !replace_whole) {
        return std::unexpected(DependencyError::install(fmt::format(
            "{} 已存在且{}文件夹，未做任何改动", d.string(), d_dir ? "是" : "不是")));
      }
      if (dry_run) continue;
      if (d_exists && (s_dir || d_dir)) {
        const fs::path away = trash_ / std::to_string(counter_++);
        fs::rename(d, away, ec);
        if (ec == std::errc::cross_device_link) {
          ec.clear();
          fs::remove_all(d, ec);
        }
        if (ec) return io_error(d, ec);
      }
      if (linked && st.type() == fs::file_type::symlink) {
        // A relative link means the same place it would in a plain tree; below a linked folder
        // the kernel would resolve it from the link's real folder instead.
        auto text = fs::read_symlink(s, ec);
        if (ec) return io_error(s, ec);
        if (text.is_relative()) {
          fs::remove(d, ec);
          ec.clear();
          fs::create_symlink((d.parent_path() / text).lexically_normal(), d, ec);
          if (ec) return io_error(d, ec);
          continue;
        }
      }
      if (auto moved = move_entry(s, d, trash_ / std::to_string(counter_++)); !moved) return moved;
    }
    return {};
  }

 private:
  fs::path trash_;
  unsigned counter_ = 0;
};

// Holds the install lock, an exclusive flock on the target folder itself (no file of ours is left
// in the user's folder for it), for as long as it lives.
class FileLock {
 public:
  static std::expected<FileLock, DependencyError> acquire(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), std::strerror(err))));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

constexpr std::string_view kWorkPrefix = ".node-install-";
// Written into an attempt's folder, once its staged runtime is complete and checked, before
// anything of it moves into place; it goes with the folder. A folder holding it is no leftover:
// its merge is finished by whoever comes next.
constexpr std::string_view kMergeRecord = "merging";

// The attempt's own folder, locked (flock on the folder) for as long as the attempt lives, so
// that a later attempt can tell it from the leftover of one that was killed. Removed when the
// attempt ends, however it ends, unless its merge was recorded and did not end: then it stays for
// the next start to finish.
class WorkDir {
 public:
  WorkDir() = default;
  WorkDir(fs::path p, int lock_fd) : path_(std::move(p)), lock_fd_(lock_fd) {}
  WorkDir(WorkDir&& o) noexcept
      : path_(std::exchange(o.path_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)), recorded_(o.recorded_.load()) {}
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() { remove(); }
  const fs::path& path() const { return path_; }
  // Records, before anything of the staged runtime moves, that its merge has begun.
  std::expected<void, DependencyError> record_merge();
  // The merge ended: nothing is left to finish (the record goes at once, under the install lock).
  void merged() {
    std::error_code ec;
    fs::remove(path_ / kMergeRecord, ec);
    recorded_ = false;
  }
  void remove() {
    if (!path_.empty() && !recorded_) {
      std::error_code ec;
      fs::remove_all(path_, ec);
      if (ec) SPDLOG_WARN("Could not remove {}: {}", path_.string(), ec.message());
    }
    path_.clear();
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  }

 private:
  fs::path path_;
  int lock_fd_ = -1;
  std::atomic<bool> recorded_{false};  // set and cleared on the blocking pool
};

// The attempt folders directly inside `target` (never through a link).
std::vector<fs::path> work_dirs(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kWorkPrefix)) continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    out.push_back(it->path());
  }
  return out;
}

bool merge_recorded(const fs::path& work) {
  std::error_code ec;
  return fs::exists(work / kMergeRecord, ec);
}

std::expected<void, DependencyError> WorkDir::record_merge() {
  const fs::path record = path_ / kMergeRecord;
  auto made = platform::open_own_file(record, O_WRONLY | O_CREAT | O_TRUNC, 0);
  if (!made) return std::unexpected(DependencyError::io(fmt::format("{}: {}", record.string(), made.error().reason)));
  recorded_ = true;
  return {};
}

// With the install lock held: the work folders nobody holds any more (attempts that were killed
// or stopped part-way; a staged runtime is well over 100 MB). One whose merge was recorded is
// finished, or, when `discard_recorded` (a newer runtime is in place), removed; the rest are
// leftovers and are removed. A folder whose lock is held belongs to a running attempt. True
// when a recorded merge is left unfinished.
bool settle_work_dirs(const fs::path& target, bool discard_recorded) {
  bool unfinished = false;
  for (const auto& work : work_dirs(target)) {
    const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      unfinished = unfinished || merge_recorded(work);
      ::close(fd);
      continue;
    }
    bool remove = true;
    if (merge_recorded(work) && !discard_recorded) {
      SPDLOG_INFO("[NodeInstall] 完成上次中断的安装: {}", work.string());
      if (auto done = move_tree_into(work / "staging", target, work / "replaced"); !done) {
        SPDLOG_WARN("[NodeInstall] 无法完成上次中断的安装 {}: {}", work.string(), done.error().message());
        unfinished = true;
        remove = false;
      }
    } else {
      SPDLOG_INFO("[NodeInstall] 清理残留的安装目录: {}", work.string());
    }
    if (remove) {
      std::error_code rm_ec;
      fs::remove_all(work, rm_ec);
      if (rm_ec) SPDLOG_WARN("Could not remove {}: {}", work.string(), rm_ec.message());
    }
    ::close(fd);
  }
  return unfinished;
}

// Under the install lock: stale folders go, and the new folder is locked before anyone else can
// look at it.
std::expected<WorkDir, DependencyError> make_work_dir(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io_error(target, ec);
  auto lock = FileLock::acquire(target);
  if (!lock) return std::unexpected(lock.error());
  settle_work_dirs(target, false);
  std::string tmpl = (target / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    return std::unexpected(DependencyError::io(fmt::format("{}: {}", target.string(), std::strerror(errno))));
  }
  const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    fs::remove_all(tmpl, ec);
    return std::unexpected(DependencyError::io(fmt::format("{}: {}", tmpl, std::strerror(err))));
  }
  WorkDir work(fs::path(tmpl), fd);
  for (const char* sub : {"staging", "replaced"}) {
    fs::create_directory(work.path() / sub, ec);
    if (ec) return io_error(work.path() / sub, ec);
  }
  return work;
}

std::expected<std::string, DependencyError> read_small_file(const fs::path& p, std::uintmax_t cap) {
  auto text = platform::read_own_file(p, cap);
  if (!text && text.error().kind == platform::OwnFileError::Kind::TooLarge) {
    return std::unexpected(DependencyError::download(fmt::format("{} is too large", p.filename().string())));
  }
  if (!text) return std::unexpected(DependencyError::io(fmt::format("cannot read {}: {}", p.string(), text.error().reason)));
  if (!*text) return std::unexpected(DependencyError::io(fmt::format("cannot read {}: {}", p.string(), std::strerror(ENOENT))));
  return std::move(**text);
}

// A step on the blocking pool; a step that throws, or a pool that has stopped, ends the
// installation with Install.
template <class F>
asio::awaitable<std::expected<void, DependencyError>> blocking_step(platform::BlockingPool& pool, F f) {
  try {
    co_return co_await pool.run(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(DependencyError::install(e.what()));
  }
}

}  // namespace

namespace {

// Whether the staged tree can move into `target` without stopping half-way (a file where it has
// a folder, or the reverse); nothing moves.
std::expected<void, DependencyError> tree_fits(const fs::path& staging, const fs::path& target) {
  TreeMover mover({});
  return mover.merge(staging, target, {}, true, false);
}

}  // namespace

std::expected<void, DependencyError> move_tree_into(const fs::path& staging, const fs::path& target_in,
                                                    const fs::path& trash) {
  std::error_code ec;
  const fs::path target = fs::absolute(target_in, ec);
  if (ec) return io_error(target_in, ec);
  fs::create_directories(target, ec);
  if (ec) return io_error(target, ec);
  TreeMover mover(trash);
  if (auto r = mover.merge(staging, target, {}, true, false); !r) return r;
  return mover.merge(staging, target, {}, false, false);
}

namespace {

// Every step of one attempt inside its own folder `work`; the caller removes the folder.
asio::awaitable<std::expected<void, DependencyError>> install_in(const ProbeContext& ctx,
                                                                Downloader& downloader,
                                                                platform::BlockingPool& blocking,
                                                                const NodeInstallOptions& options,
                                                                WorkDir& work_dir, fs::path target) {
  const fs::path work = work_dir.path();
  using Result = std::expected<void, DependencyError>;
  const NodeRelease& release = options.release;

  // The release's published checksum (or the pinned one).
  std::string expected_sha;
  if (release.pinned_sha256) {
    expected_sha = platform::ascii_lower(*release.pinned_sha256);
  } else {
    const fs::path sums = work / "SHASUMS256.txt";
    auto got = co_await downloader.download(release.checksums_url(), sums, {});
    if (!got) {
      co_return std::unexpected(DependencyError::download(fmt::format("SHASUMS256.txt: {}", got.error())));
    }
    std::expected<std::string, DependencyError> text;
    co_await blocking_step(blocking, [&]() -> Result {
      text = read_small_file(sums, 1 << 20);
      return {};
    });
    if (!text) co_return std::unexpected(text.error());
    auto sum = find_checksum(*text, release.file_name());
    if (!sum) {
      co_return std::unexpected(DependencyError::download(
          fmt::format("SHASUMS256.txt has no checksum for {}", release.file_name())));
    }
    expected_sha = *sum;
  }

  const fs::path archive = work / "node_download.tmp";
  if (auto got = co_await downloader.download(release.archive_url(), archive, options.progress); !got) {
    co_return std::unexpected(DependencyError::download(got.error()));
  }
  std::expected<std::string, DependencyError> actual_sha;
  if (auto r = co_await blocking_step(blocking, [&]() -> Result {
        actual_sha = sha256_file(archive);
        return {};
      });
      !r) {
    co_return r;
  }
  if (!actual_sha) co_return std::unexpected(actual_sha.error());
  if (*actual_sha != expected_sha) {
    co_return std::unexpected(DependencyError::download(fmt::format(
        "SHA-256 of {} does not match: expected {}, got {}", release.file_name(), expected_sha, *actual_sha)));
  }

  const fs::path staging = work / "staging";
  if (auto r = co_await blocking_step(blocking, [&]() { return extract_node_archive(archive, staging, options.extract); });
      !r) {
    co_return r;
  }

  // The staged runtime must run and be the release we asked for before it replaces anything.
  const fs::path staged_node = staging / "bin" / "node";
  if (std::error_code ec; !fs::is_regular_file(staged_node, ec)) {
    co_return std::unexpected(DependencyError::node_not_found());
  }
  auto staged_version = co_await node_version_at(ctx, staged_node);
  if (!staged_version) co_return std::unexpected(staged_version.error());
  if (*staged_version != release.version) {
    co_return std::unexpected(DependencyError::install(
        fmt::format("unpacked Node.js reports v{}, expected v{}", *staged_version, release.version)));
  }

  co_return co_await blocking_step(blocking, [&]() -> Result {
    auto lock = FileLock::acquire(target);
    if (!lock) return std::unexpected(lock.error());
    if (auto fits = tree_fits(staging, target); !fits) return fits;
    // From here on the user's folders change: an attempt killed (or stopped by a full disk) before
    // the merge ends is finished by the next start, and reads as not installed until then.
    if (auto recorded = work_dir.record_merge(); !recorded) return recorded;
    if (auto moved = move_tree_into(staging, target, work / "replaced"); !moved) return moved;
    work_dir.merged();
    settle_work_dirs(target, true);  // older unfinished merges are superseded by this runtime
    return {};
  });
}

}  // namespace

asio::awaitable<std::expected<DetectedNode, DependencyError>> install_node(const ProbeContext& ctx,
                                                                           Downloader& downloader,
                                                                           platform::BlockingPool& blocking,
                                                                           NodeInstallOptions options) {
  const fs::path target = local_node_dir(ctx);
  SPDLOG_INFO("Downloading Node.js from: {}", options.release.archive_url());

  std::optional<std::expected<WorkDir, DependencyError>> made;
  co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
    made.emplace(make_work_dir(target));
    return {};
  });
  if (!made) co_return std::unexpected(DependencyError::install("the installation was stopped"));
  if (!*made) co_return std::unexpected(made->error());
  WorkDir work(std::move(**made));  // removes the folder even if this coroutine is abandoned

  auto result = co_await install_in(ctx, downloader, blocking, options, work, target);
  // Removing a staged tree is file work: not on this thread.
  co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
    work.remove();
    return {};
  });
  if (!result) co_return std::unexpected(result.error());
  // What is in place is read while no other attempt moves anything into it.
  std::optional<std::expected<FileLock, DependencyError>> held;
  co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
    held.emplace(FileLock::acquire(target));
    return {};
  });
  if (!held) co_return std::unexpected(DependencyError::install("the installation was stopped"));
  if (!*held) co_return std::unexpected(held->error());
  co_return co_await detect_local_node(ctx);
}

bool finish_interrupted_node_install(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return false;
  auto lock = FileLock::acquire(target);
  if (!lock) {
    SPDLOG_WARN("[NodeInstall] {}", lock.error().message());
    return node_install_unfinished(target);
  }
  return settle_work_dirs(target, false);
}

bool node_install_unfinished(const fs::path& target) {
  const auto dirs = work_dirs(target);
  return std::any_of(dirs.begin(), dirs.end(), merge_recorded);
}

}  // namespace brelm::brelm_agent_core::dependencies
