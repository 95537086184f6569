#include <brelm_agent_core/dependencies/node_install.hpp>

#include <brelm_agent_core/dependencies/node_install_record.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <platform/own_file.hpp>
#include <platform/text.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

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

// Copies the tree at `s` to `d` (which must not exist), links as links, modes kept. Each file is
// written by plain writes, so a full disk is reported as such (a short copy of the library's own
// copy reads as an input/output error).
std::expected<void, DependencyError> copy_tree(const fs::path& s, const fs::path& d) {
  std::error_code ec;
  const auto st = fs::symlink_status(s, ec);
  if (ec) return io_error(s, ec);
  if (st.type() == fs::file_type::symlink) {
    const auto text = fs::read_symlink(s, ec);
    if (!ec) fs::create_symlink(text, d, ec);
    if (ec) return io_error(d, ec);
    return {};
  }
  if (st.type() == fs::file_type::directory) {
    fs::create_directory(d, ec);
    if (ec) return io_error(d, ec);
    fs::directory_iterator it(s, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (auto r = copy_tree(it->path(), d / it->path().filename()); !r) return r;
    }
    if (ec) return io_error(s, ec);
    fs::permissions(d, st.permissions(), ec);
    if (ec) return io_error(d, ec);
    return {};
  }
  if (st.type() != fs::file_type::regular) {
    return std::unexpected(DependencyError::install(fmt::format("{} 不是普通文件", s.string())));
  }
  if (auto copied = platform::copy_regular_file(s, d, static_cast<mode_t>(st.permissions())); !copied) {
    return io_error(copied.error().file, std::error_code(copied.error().error_number, std::generic_category()));
  }
  return {};
}

// The device a path lies on (following links: a linked folder's own device); 0 when unreadable.
dev_t device_of(const fs::path& p, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return r == 0 ? st.st_dev : 0;
}

// Moves one entry so that a move killed half-way can be made again: `s` is either whole where it
// was or gone, never half copied. Within one file system a rename does it. Across file systems
// (a linked folder elsewhere) the entry is copied beside `d` as `part` first (normally before the
// merge begins: see TreeMover's Mode::CopyAcross), where a full disk stops it while whatever
// stands at `d` is still whole; then the old entry steps aside as `old`, the copy is renamed in,
// the old one removed, and only then is `s` taken away (renamed to `gone`, in the staging's own
// file system, then removed). A resumed move picks up at whichever of these steps it finds.
std::expected<void, DependencyError> move_entry(const fs::path& s, const fs::path& d, const fs::path& gone,
                                                const fs::path& part, const fs::path& old) {
  std::error_code ec;
  fs::rename(s, d, ec);  // replaces a file or link atomically
  if (ec != std::errc::cross_device_link) {
    if (ec) return io_error(d, ec);
    return {};
  }
  ec.clear();
  bool have_part = fs::symlink_status(part, ec).type() != fs::file_type::not_found;
  ec.clear();
  const bool swapped = fs::symlink_status(old, ec).type() != fs::file_type::not_found;
  if (!have_part && !swapped) {
    if (auto copied = copy_tree(s, part); !copied) {
      std::error_code ignored;
      fs::remove_all(part, ignored);
      return copied;
    }
    have_part = true;
  }
  if (have_part) {
    // A folder cannot be renamed over: the old one steps aside beside it first.
    const bool d_folder = fs::symlink_status(d, ec).type() == fs::file_type::directory;
    ec.clear();  // set when nothing stands at `d`
    if (d_folder) {
      fs::remove_all(old, ec);
      ec.clear();
      fs::rename(d, old, ec);
    }
    if (!ec) fs::rename(part, d, ec);
    if (ec) return io_error(d, ec);
  }
  ec.clear();
  fs::remove_all(old, ec);
  ec.clear();
  fs::rename(s, gone, ec);
  fs::remove_all(ec ? s : gone, ec);
  return {};
}

class TreeMover {
 public:
  // Check only looks for what would make the move stop half-way, so that it stops before anything
  // has moved. CopyAcross copies every entry bound for another file system beside its place, so
  // that a full disk stops the install before anything has moved; Discard removes those copies
  // again (an attempt that never began its merge). Move moves.
  enum class Mode { Check, CopyAcross, Discard, Move };

  // `tag` makes the names of copies beside their places the attempt's own.
  TreeMover(fs::path trash, std::string tag) : trash_(std::move(trash)), tag_(std::move(tag)) {}

  // `linked`: `dst` lies under a link to a folder elsewhere.
  std::expected<void, DependencyError> merge(const fs::path& src, const fs::path& dst, const fs::path& rel, Mode mode,
                                             bool linked) {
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
        if (auto r = merge(s, d, rel / name, mode, linked || d_link); !r) return r;
        continue;
      }
      if (d_exists && s_dir != d_dir && !replace_whole) {
        return std::unexpected(DependencyError::install(fmt::format(
            "{} 已存在且{}文件夹，未做任何改动", d.string(), d_dir ? "是" : "不是")));
      }
      if (mode == Mode::Check) continue;
      ec.clear();
      const bool relative_link = linked && st.type() == fs::file_type::symlink && fs::read_symlink(s, ec).is_relative();
      if (ec) return io_error(s, ec);
      const bool across = device_of(d.parent_path(), true) != device_of(s, false);
      if (mode == Mode::Discard) {
        // A copy named for this attempt is its own, wherever it stands.
        if (!relative_link) fs::remove_all(part_of(d), ec);
        ec.clear();
        continue;
      }
      if (mode == Mode::CopyAcross) {
        if (across && !relative_link) {
          const fs::path part = part_of(d);
          fs::remove_all(part, ec);
          ec.clear();
          copied_.push_back(part);
          if (auto copied = copy_tree(s, part); !copied) {
            discard_copies();
            return copied;
          }
        }
        continue;
      }
      if (relative_link) {
        // A relative link means the same place it would in a plain tree; below a linked folder
        // the kernel would resolve it from the link's real folder instead.
        const auto text = fs::read_symlink(s, ec);
        if (ec) return io_error(s, ec);
        fs::remove(d, ec);
        ec.clear();
        fs::create_symlink((d.parent_path() / text).lexically_normal(), d, ec);
        if (ec) return io_error(d, ec);
        continue;
      }
      if (d_exists && (s_dir || d_dir) && !across) {
        fs::rename(d, next_trash(), ec);
        if (ec) return io_error(d, ec);
      }
      if (auto moved = move_entry(s, d, next_trash(), part_of(d), old_of(d)); !moved) return moved;
    }
    return {};
  }

  // Removes what CopyAcross made (the move stopped before it began).
  void discard_copies() {
    for (const auto& p : copied_) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
    copied_.clear();
  }

 private:
  fs::path part_of(const fs::path& d) const {
    return d.parent_path() / fmt::format(".{}.node-install-part-{}", d.filename().string(), tag_);
  }
  fs::path old_of(const fs::path& d) const {
    return d.parent_path() / fmt::format(".{}.node-install-old-{}", d.filename().string(), tag_);
  }
  // A name inside the trash that no other run used: a run resumed after a kill finds the names
  // of the killed one taken (and a folder cannot be renamed onto one that is not empty). The
  // run's own folder is made when the first entry goes.
  fs::path next_trash() {
    if (run_.empty()) {
      std::error_code ec;
      fs::create_directories(trash_, ec);
      std::string tmpl = (trash_ / "run-XXXXXX").string();
      // Without it the first rename fails and says why.
      run_ = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : trash_ / "run-unavailable";
    }
    return run_ / std::to_string(counter_++);
  }

  fs::path trash_;
  std::string tag_;
  fs::path run_;
  unsigned counter_ = 0;
  std::vector<fs::path> copied_;
};

// Holds the install lock, an exclusive flock on the target folder itself (no file of ours is left
// in the user's folder for it), for as long as it lives. It is only ever tried, never waited for
// on a pool thread: the holder may need a pool thread to go on (a step's end is handed back
// through the pool), and waiters blocking every thread would stop it for good.
class FileLock {
 public:
  // The lock, or nothing when someone else holds it.
  static std::expected<std::optional<FileLock>, DependencyError> try_acquire(const fs::path& path) {
    platform::OwnFd fd = platform::open_fd(path, O_RDONLY | O_DIRECTORY);
    if (fd.get() < 0) return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    }
    return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(platform::OwnFd fd) : fd_(std::move(fd)) {}
  platform::OwnFd fd_;
};

// How often a waiter for the install lock tries again.
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// The attempt's own folder, locked (flock on the folder) for as long as the attempt lives, so
// that a later attempt can tell it from the leftover of one that was killed. Removed when the
// attempt ends, however it ends, unless its merge was recorded and did not end: then it stays for
// the next start to finish.
class WorkDir {
 public:
  WorkDir() = default;
  WorkDir(fs::path p, platform::OwnFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  WorkDir(WorkDir&& o) noexcept
      : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)), recorded_(o.recorded_.load()) {}
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() { remove(); }
  const fs::path& path() const { return path_; }
  // Records, before anything of the staged runtime moves, that its merge has begun.
  std::expected<void, DependencyError> record_merge();
  // The merge ended: nothing is left to finish (the record goes at once, under the install lock).
  void merged() {
    std::error_code ec;
    fs::remove(node_merge_record(path_), ec);
    recorded_ = false;
  }
  void remove() {
    if (!path_.empty() && !recorded_) {
      std::error_code ec;
      fs::remove_all(path_, ec);
      if (ec) SPDLOG_WARN("Could not remove {}: {}", path_.string(), ec.message());
    }
    path_.clear();
    lock_ = platform::OwnFd();
  }

 private:
  fs::path path_;
  platform::OwnFd lock_;
  std::atomic<bool> recorded_{false};  // set and cleared on the blocking pool
};

std::expected<void, DependencyError> WorkDir::record_merge() {
  const fs::path record = node_merge_record(path_);
  const std::string identity = node_merge_identity(path_);
  if (identity.empty()) return std::unexpected(DependencyError::install(fmt::format("{} 不是本程序的安装目录", path_.string())));
  // Whole or not at all, and on the disk before the merge begins.
  if (auto made = platform::replace_file(record, identity); !made) {
    const std::error_code ec(made.error().error_number, std::generic_category());
    return io_error(made.error().at_folder ? path_ : record, ec);
  }
  recorded_ = true;
  return {};
}

// With the install lock held: the work folders nobody holds any more (attempts that were killed
// or stopped part-way; a staged runtime is well over 100 MB). One whose merge was recorded is
// finished, or, when `discard_recorded` (a newer runtime is in place), removed; the rest are
// leftovers and are removed. A folder whose lock is held belongs to a running attempt. True
// when a recorded merge is left unfinished.
void discard_across(const fs::path& staging, const fs::path& target, const fs::path& trash);

bool settle_work_dirs(const fs::path& target, bool discard_recorded) {
  bool unfinished = false;
  for (const auto& work : node_install_work_dirs(target)) {
    // Held, and with it the folder's lock, until the folder is settled.
    const platform::OwnFd fd = platform::open_fd(work, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      unfinished = unfinished || own_node_merge_recorded(work);
      continue;
    }
    // Files are only ever moved from a staging folder this program made and recorded.
    if (node_merge_recorded(work) && !own_node_merge_recorded(work)) continue;
    bool remove = true;
    if (node_merge_recorded(work) && !discard_recorded) {
      SPDLOG_INFO("[NodeInstall] 完成上次中断的安装: {}", work.string());
      if (auto done = move_tree_into(work / "staging", target, work / "replaced"); !done) {
        SPDLOG_WARN("[NodeInstall] 无法完成上次中断的安装 {}: {}", work.string(), done.error().message());
        unfinished = true;
        remove = false;
      }
    } else {
      SPDLOG_INFO("[NodeInstall] 清理残留的安装目录: {}", work.string());
      discard_across(work / "staging", target, work / "replaced");
    }
    if (remove) {
      std::error_code rm_ec;
      fs::remove_all(work, rm_ec);
      if (rm_ec) SPDLOG_WARN("Could not remove {}: {}", work.string(), rm_ec.message());
    }
  }
  return unfinished;
}

// Under the install lock (the caller's): stale folders go, and the new folder is locked before
// anyone else can look at it.
std::expected<WorkDir, DependencyError> make_work_dir(const fs::path& target) {
  std::error_code ec;
  settle_work_dirs(target, false);
  std::string tmpl = (target / (std::string(kNodeInstallWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    return std::unexpected(DependencyError::io(fmt::format("{}: {}", target.string(), std::strerror(errno))));
  }
  platform::OwnFd fd = platform::open_fd(tmpl, O_RDONLY | O_DIRECTORY);
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    fd = platform::OwnFd();
    fs::remove_all(tmpl, ec);
    return std::unexpected(DependencyError::io(fmt::format("{}: {}", tmpl, std::strerror(err))));
  }
  WorkDir work(fs::path(tmpl), std::move(fd));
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

// The install lock on `target`, waited for on a timer between tries, so that no pool thread is
// held while another attempt finishes its step.
asio::awaitable<std::expected<FileLock, DependencyError>> install_lock(platform::BlockingPool& pool,
                                                                      const fs::path& target) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::expected<std::optional<FileLock>, DependencyError>> tried;
    co_await blocking_step(pool, [&]() -> std::expected<void, DependencyError> {
      tried.emplace(FileLock::try_acquire(target));
      return {};
    });
    if (!tried) co_return std::unexpected(DependencyError::install("the installation was stopped"));
    if (!*tried) co_return std::unexpected(tried->error());
    if (**tried) co_return std::move(***tried);
    pause.expires_after(kLockRetry);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

namespace {

// Whether the staged tree can move into `target` without stopping half-way (a file where it has
// a folder, or the reverse); nothing moves.
std::expected<void, DependencyError> tree_fits(const fs::path& staging, const fs::path& target) {
  TreeMover mover({}, {});
  return mover.merge(staging, target, {}, TreeMover::Mode::Check, false);
}

// The attempt's own mark in the names of its copies beside their places: its folder's name.
std::string attempt_tag(const fs::path& trash) {
  std::string name = trash.parent_path().filename().string();
  if (name.starts_with(kNodeInstallWorkPrefix)) name.erase(0, kNodeInstallWorkPrefix.size());
  return name;
}

// Copies what the merge would carry to another file system beside its place, before anything
// moves: a full disk stops the install here with everything of the user's whole.
std::expected<void, DependencyError> copy_across(const fs::path& staging, const fs::path& target,
                                                 const fs::path& trash) {
  TreeMover mover(trash, attempt_tag(trash));
  return mover.merge(staging, target, {}, TreeMover::Mode::CopyAcross, false);
}

// Removes what copy_across made for an attempt that never began its merge.
void discard_across(const fs::path& staging, const fs::path& target, const fs::path& trash) {
  std::error_code ec;
  if (!fs::is_directory(staging, ec)) return;
  TreeMover mover(trash, attempt_tag(trash));
  (void)mover.merge(staging, target, {}, TreeMover::Mode::Discard, false);
}

}  // namespace

std::expected<void, DependencyError> move_tree_into(const fs::path& staging, const fs::path& target_in,
                                                    const fs::path& trash) {
  std::error_code ec;
  const fs::path target = fs::absolute(target_in, ec);
  if (ec) return io_error(target_in, ec);
  fs::create_directories(target, ec);
  if (ec) return io_error(target, ec);
  TreeMover mover(trash, attempt_tag(trash));
  if (auto r = mover.merge(staging, target, {}, TreeMover::Mode::Check, false); !r) return r;
  return mover.merge(staging, target, {}, TreeMover::Mode::Move, false);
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
    // A full disk is no download failure: it names the folder the install writes into.
    constexpr std::string_view full = "磁盘空间不足：";
    if (got.error().starts_with(full)) {
      const auto reason = got.error().substr(got.error().rfind(": ") + 2);
      co_return std::unexpected(DependencyError::io(fmt::format("{}{}: {}", full, target.string(), reason)));
    }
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

  auto lock = co_await install_lock(blocking, target);
  if (!lock) co_return std::unexpected(lock.error());
  co_return co_await blocking_step(blocking, [&]() -> Result {
    if (auto fits = tree_fits(staging, target); !fits) return fits;
    if (auto copied = copy_across(staging, target, work / "replaced"); !copied) return copied;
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

  std::optional<std::expected<void, DependencyError>> folder;
  co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
    std::error_code ec;
    fs::create_directories(target, ec);
    folder.emplace(ec ? io_error(target, ec) : std::expected<void, DependencyError>{});
    return {};
  });
  if (!folder) co_return std::unexpected(DependencyError::install("the installation was stopped"));
  if (!*folder) co_return std::unexpected(folder->error());
  std::optional<std::expected<WorkDir, DependencyError>> made;
  {
    auto lock = co_await install_lock(blocking, target);
    if (!lock) co_return std::unexpected(lock.error());
    co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
      made.emplace(make_work_dir(target));
      return {};
    });
  }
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
  auto held = co_await install_lock(blocking, target);
  if (!held) co_return std::unexpected(held.error());
  co_return co_await detect_local_node(ctx);
}

bool finish_interrupted_node_install(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return false;
  // A running attempt may hold the lock for a long merge: wait a little, then leave the finishing
  // to it (its merge settles older attempts) or to the next detection.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto lock = FileLock::try_acquire(target);
    if (!lock) {
      SPDLOG_WARN("[NodeInstall] {}", lock.error().message());
      return node_install_unfinished(target);
    }
    if (*lock) return settle_work_dirs(target, false);
    if (std::chrono::steady_clock::now() >= until) return node_install_unfinished(target);
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace brelm::brelm_agent_core::dependencies
