/*
 * Works out the program's folders on Linux from XDG environment variables, falling back to fixed
 * places below the home folder, and checks or creates folders private to the current user.
 * home_dir prefers HOME, then the password entry of the effective user, then the temp folder. Each
 * variable goes through absolute_var, so an empty or relative value is ignored as if unset.
 * ensure_private_dir creates a folder with mode 0700 and then runs check_private_dir on it, so a
 * folder that already existed must pass the same checks.
 */
#include <platform/folders.hpp>

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace brelm::platform {
namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_var(const Environment& env, std::string_view name) {
  auto v = env.get_non_empty(name);
  if (!v) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Example: with HOME=/home/u and XDG_DATA_HOME set to the relative "data", the variable is ignored
// and the result is /home/u/.local/share.
fs::path xdg_dir(const Environment& env, std::string_view var, const char* fallback_below_home) {
  if (auto p = absolute_var(env, var)) return *p;
  return home_dir(env) / fallback_below_home;
}

}  // namespace

fs::path home_dir(const Environment& env) {
  if (auto h = absolute_var(env, "HOME")) return *h;
  // 16384 bytes hold the entry's string fields; a lookup failure, no entry, or a home field that
  // is not absolute all fall through to the temp folder.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  // The last resort; since every branch yields an absolute path, home_dir never returns a relative
  // one.
  return temp_dir(env);
}

fs::path roaming_app_data_dir(const Environment& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

fs::path app_data_dir(const Environment& env) {
  return roaming_app_data_dir(env) / kAppIdentifier;
}

fs::path local_cache_dir(const Environment& env) {
  return xdg_dir(env, "XDG_CACHE_HOME", ".cache") / kAppIdentifier;
}

fs::path log_dir(const Environment& env) {
  return xdg_dir(env, "XDG_STATE_HOME", ".local/state") / kAppShortName / "logs";
}

fs::path temp_dir(const Environment& env) {
  if (auto p = absolute_var(env, "TMPDIR")) return *p;
  return fs::path("/tmp");
}

fs::path runtime_dir(const Environment& env) {
  if (auto p = absolute_var(env, "XDG_RUNTIME_DIR")) return *p / kAppShortName;
  // Without XDG_RUNTIME_DIR the effective user id in the name keeps users apart in a shared temp
  // folder: uid 1000 gives the short name followed by "-1000".
  return temp_dir(env) / fmt::format("{}-{}", kAppShortName, geteuid());
}

std::expected<void, PrivateDirError> check_private_dir(const fs::path& dir) {
  using Kind = PrivateDirError::Kind;
  struct stat st {};
  // lstat, not stat: a symbolic link is seen as itself and refused below rather than followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(PrivateDirError{
        Kind::InspectFailed, fmt::format("cannot inspect folder {}: {}", dir.string(), std::strerror(errno))});
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(
        PrivateDirError{Kind::SymbolicLink, fmt::format("folder {} is a symbolic link", dir.string())});
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(PrivateDirError{Kind::NotAFolder, fmt::format("{} is not a folder", dir.string())});
  }
  if (st.st_uid != geteuid()) {
    return std::unexpected(
        PrivateDirError{Kind::OtherOwner, fmt::format("folder {} belongs to another user", dir.string())});
  }
  // Only group or other write bits fail the check; read and search bits for others are allowed.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(
        PrivateDirError{Kind::OthersCanWrite, fmt::format("folder {} is writable by other users", dir.string())});
  }
  return {};
}

std::expected<void, PrivateDirError> ensure_private_dir(const fs::path& dir) {
  using Kind = PrivateDirError::Kind;
  std::error_code ec;
  // Only the missing parents are created, with default permissions; the last folder itself is made
  // with 0700.
  if (dir.has_parent_path() && !fs::exists(dir.parent_path(), ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) {
      return std::unexpected(PrivateDirError{
          Kind::CreateFailed, fmt::format("cannot create folder {}: {}", dir.parent_path().string(), ec.message())});
    }
  }
  // EEXIST passes here because the check below decides whether the existing entry is fit; the
  // umask may narrow 0700 further.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PrivateDirError{
        Kind::CreateFailed, fmt::format("cannot create folder {}: {}", dir.string(), std::strerror(errno))});
  }
  return check_private_dir(dir);
}

}  // namespace brelm::platform
