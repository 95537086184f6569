#include <desktop_client/shell/repair_advice.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buf(16 * 1024);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

// Whether `inner` is `outer` or lies below it, by their names alone.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<RepairAdvice> repair_advice(const fs::path& path, bool folder, const fs::path& own_folder) {
  const bool inside = within(path, own_folder);
  fs::path at = path;
  struct stat st {};
  // An absent name: the nearest folder above it that stands, within the program's own.
  while (::lstat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || !inside || at == own_folder || !at.has_parent_path() || at.parent_path() == at) {
      return std::nullopt;
    }
    at = at.parent_path();
    folder = true;
  }
  if (st.st_uid != ::geteuid()) {
    // Root's or another user's: everything the program keeps there goes back to the user at once.
    const std::string owner = user_name(st.st_uid).value_or(std::to_string(st.st_uid));
    const auto me = user_name(::geteuid());
    const std::string new_owner = me ? *me + ":" : fmt::format("{}:{}", ::geteuid(), ::getegid());
    return RepairAdvice{fmt::format("{} 属于 {}（多半是用 sudo 运行本程序留下的）", at.string(), owner),
                        fmt::format("sudo chown -R {} {}", new_owner, shell_quote((inside ? own_folder : at).string()))};
  }
  const std::string moved = fmt::format("mv {} {}", shell_quote(at.string()), shell_quote(at.string() + ".old"));
  if (folder && !S_ISDIR(st.st_mode)) {
    struct stat followed {};
    // A link to a folder is the user's choice of where the folder lies: no advice of ours.
    if (S_ISLNK(st.st_mode) && ::stat(at.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) return std::nullopt;
    return RepairAdvice{fmt::format("{} 不是文件夹", at.string()), moved};
  }
  if (!folder && S_ISDIR(st.st_mode)) return RepairAdvice{fmt::format("{} 是文件夹", at.string()), moved};
  if (S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) {
    return RepairAdvice{fmt::format("{} 的权限为 {:03o}", at.string(), st.st_mode & 0777),
                        fmt::format("chmod 700 {}", shell_quote(at.string()))};
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 0600) != 0600) {
    return RepairAdvice{fmt::format("{} 的权限为 {:03o}", at.string(), st.st_mode & 0777),
                        fmt::format("chmod 600 {}", shell_quote(at.string()))};
  }
  return std::nullopt;
}

}  // namespace brelm::desktop_client::shell
