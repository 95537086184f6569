#include <brelm_agent_core/dependencies/node_install.hpp>

#include <brelm_agent_core/dependencies/version.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DependencyError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::array<char, 64 * 1024> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    const auto got = in.gcount();
    if (got > 0) {
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  if (in.bad()) return std::unexpected(DependencyError::io(fmt::format("cannot read {}", path.string())));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

namespace {

std::unexpected<DependencyError> io_error(const fs::path& p, const std::error_code& ec) {
  return std::unexpected(DependencyError::io(fmt::format("{}: {}", p.string(), ec.message())));
}

class TreeMover {
 public:
  explicit TreeMover(fs::path trash) : trash_(std::move(trash)) {}

  std::expected<void, DependencyError> merge(const fs::path& src, const fs::path& dst, const fs::path& rel) {
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return io_error(src, ec);
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return io_error(src, ec);
    // Package folders are replaced whole: no file of an older version may survive next to the new.
    const bool replace_whole = rel == fs::path("lib") / "node_modules";
    for (const auto& s : entries) {
      const fs::path d = dst / s.filename();
      const auto st = fs::symlink_status(s, ec);
      if (ec) return io_error(s, ec);
      const auto dt = fs::symlink_status(d, ec);
      const bool d_exists = !ec && dt.type() != fs::file_type::not_found;
      const bool s_dir = st.type() == fs::file_type::directory;
      const bool d_dir = d_exists && dt.type() == fs::file_type::directory;
      if (s_dir && d_dir && !replace_whole) {
        if (auto r = merge(s, d, rel / s.filename()); !r) return r;
        continue;
      }
      if (d_exists && (s_dir || d_dir)) {
        const fs::path away = trash_ / std::to_string(counter_++);
        fs::rename(d, away, ec);
        if (ec) return io_error(d, ec);
      }
      fs::rename(s, d, ec);  // replaces a file or link atomically
      if (ec) return io_error(d, ec);
    }
    return {};
  }

 private:
  fs::path trash_;
  unsigned counter_ = 0;
};

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
 public:
  static std::expected<FileLock, DependencyError> acquire(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

// The attempt's own folder; removed when the attempt ends, however it ends.
class WorkDir {
 public:
  WorkDir() = default;
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() { remove(); }
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) spdlog::warn("Could not remove {}: {}", path_.string(), ec.message());
    path_.clear();
  }

 private:
  fs::path path_;
};

std::expected<fs::path, DependencyError> make_work_dir(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io_error(target, ec);
  std::string tmpl = (target / ".node-install-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    return std::unexpected(DependencyError::io(fmt::format("{}: {}", target.string(), std::strerror(errno))));
  }
  fs::path work(tmpl);
  for (const char* sub : {"staging", "replaced"}) {
    fs::create_directory(work / sub, ec);
    if (ec) return io_error(work / sub, ec);
  }
  return work;
}

std::expected<std::string, DependencyError> read_small_file(const fs::path& p, std::uintmax_t cap) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return io_error(p, ec);
  if (size > cap) return std::unexpected(DependencyError::download(fmt::format("{} is too large", p.filename().string())));
  std::ifstream in(p, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  if (!in) return std::unexpected(DependencyError::io(fmt::format("cannot read {}", p.string())));
  return text;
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

std::expected<void, DependencyError> move_tree_into(const fs::path& staging, const fs::path& target,
                                                    const fs::path& trash) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io_error(target, ec);
  return TreeMover(trash).merge(staging, target, {});
}

namespace {

// Every step of one attempt inside its own folder `work`; the caller removes the folder.
asio::awaitable<std::expected<void, DependencyError>> install_in(const ProbeContext& ctx,
                                                                Downloader& downloader,
                                                                platform::BlockingPool& blocking,
                                                                const NodeInstallOptions& options,
                                                                fs::path work, fs::path target) {
  using Result = std::expected<void, DependencyError>;
  const NodeRelease& release = options.release;

  // The release's published checksum (or the pinned one).
  std::string expected_sha;
  if (release.pinned_sha256) {
    expected_sha = *release.pinned_sha256;
    for (auto& c : expected_sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    auto lock = FileLock::acquire(target / ".node-install.lock");
    if (!lock) return std::unexpected(lock.error());
    return move_tree_into(staging, target, work / "replaced");
  });
}

}  // namespace

asio::awaitable<std::expected<DetectedNode, DependencyError>> install_node(const ProbeContext& ctx,
                                                                           Downloader& downloader,
                                                                           platform::BlockingPool& blocking,
                                                                           NodeInstallOptions options) {
  const fs::path target = local_node_dir(ctx);
  spdlog::info("Downloading Node.js from: {}", options.release.archive_url());

  std::expected<fs::path, DependencyError> made;
  co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
    made = make_work_dir(target);
    return {};
  });
  if (!made) co_return std::unexpected(made.error());
  WorkDir work(*made);  // removes the folder even if this coroutine is abandoned

  auto result = co_await install_in(ctx, downloader, blocking, options, work.path(), target);
  // Removing a staged tree is file work: not on this thread.
  co_await blocking_step(blocking, [&]() -> std::expected<void, DependencyError> {
    work.remove();
    return {};
  });
  if (!result) co_return std::unexpected(result.error());
  co_return co_await detect_local_node(ctx);
}

}  // namespace brelm::brelm_agent_core::dependencies
