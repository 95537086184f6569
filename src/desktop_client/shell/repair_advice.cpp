#include <desktop_client/shell/repair_advice.hpp>

#include <desktop_client/shell/sudo_guard.hpp>

#include <platform/environment.hpp>
#include <platform/text.hpp>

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

// The length of the UTF-8 character at the start of `text` (1 for a byte that starts none).
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  return n <= text.size() && platform::is_valid_utf8(text.substr(0, n)) ? n : 1;
}

// A character that would not show as itself: a control, a bidirectional control, a line or
// paragraph separator, or a byte that is no UTF-8.
bool hidden(std::string_view ch) {
  return !platform::is_valid_utf8(ch) || platform::contains_control(ch) || ch == "\u2028" || ch == "\u2029";
}

}  // namespace

std::string shell_quote(std::string_view text) {
  bool plain = true;
  for (std::size_t i = 0; i < text.size() && plain;) {
    const std::size_t n = char_length(text.substr(i));
    plain = !hidden(text.substr(i, n));
    i += n;
  }
  if (!plain) {
    // Written as the shell's $'…', every hidden byte as \xHH: the command shows in one line and
    // still names these very bytes.
    std::string out = "$'";
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = char_length(text.substr(i));
      const std::string_view ch = text.substr(i, n);
      i += n;
      if (hidden(ch)) {
        for (const char c : ch) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      } else if (ch == "'" || ch == "\\") {
        out += '\\';
        out += ch;
      } else {
        out += ch;
      }
    }
    return out + "'";
  }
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
    // Never advice that gives anything to root: root is not the program's user.
    if (::geteuid() == 0) return std::nullopt;
    const std::string owner = user_name(st.st_uid).value_or(std::to_string(st.st_uid));
    const auto me = user_name(::geteuid());
    const std::string new_owner = me ? *me + ":" : fmt::format("{}:{}", ::geteuid(), ::getegid());
    const std::string what = fmt::format("{} 属于 {}（多半是用 sudo 运行本程序留下的）", at.string(), owner);
    // A file goes back alone: wherever a link led the program, nothing around the file is the
    // program's to claim.
    if (!S_ISDIR(st.st_mode)) return RepairAdvice{what, fmt::format("sudo chown {} {}", new_owner, shell_quote(at.string()))};
    // A folder: the program's whole folder goes back, with every other place of the program's
    // that a run with sudo left to another user, in one command.
    const fs::path first = inside ? own_folder : at;
    std::string command = fmt::format("sudo chown -R {} {}", new_owner, shell_quote(first.string()));
    for (const auto& place : foreign_program_places(platform::Environment::capture())) {
      if (!within(place, first) && !within(first, place)) command += " " + shell_quote(place.string());
    }
    return RepairAdvice{what, command};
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
