#include <desktop_client/shell/sudo_guard.hpp>

#include <desktop_client/shell/autostart.hpp>

#include <platform/folders.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

// The owner of `path` itself (a link is not followed), or of the nearest folder above it that
// exists; nothing when none can be looked at.
std::optional<uid_t> owner_of_nearest(fs::path path) {
  struct stat st {};
  for (;;) {
    if (::lstat(path.c_str(), &st) == 0) return st.st_uid;
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

}  // namespace

std::vector<fs::path> program_places(const platform::Environment& env) {
  const fs::path autostart = autostart_dir(env);
  std::vector<fs::path> places{platform::app_data_dir(env), platform::log_dir(env).parent_path(),
                               platform::local_cache_dir(env), autostart, autostart / "brelm-agent.desktop"};
  // Only the user's own runtime folder: the fallback under the shared temporary folder is nobody's
  // home, and one another user made there first is never ours to claim.
  if (const auto runtime = env.get_non_empty("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    places.push_back(platform::runtime_dir(env));
  }
  return places;
}

std::optional<std::string> run_for_another_user(const platform::Environment& env) {
  if (::geteuid() != 0) return std::nullopt;
  if (const auto sudo_uid = env.get_non_empty("SUDO_UID")) {
    unsigned long uid = 0;
    const auto* end = sudo_uid->data() + sudo_uid->size();
    // A sudo from root to root leaves no other user's files behind.
    if (std::from_chars(sudo_uid->data(), end, uid).ptr != end || uid != 0) {
      return fmt::format("SUDO_UID={}", platform::escape_for_log(*sudo_uid));
    }
  }
  std::vector<fs::path> looked_at;
  if (const auto home = env.get_non_empty("HOME")) looked_at.emplace_back(*home);
  if (const auto runtime = env.get_non_empty("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    looked_at.emplace_back(*runtime);
  }
  for (auto& place : program_places(env)) looked_at.push_back(std::move(place));
  for (const auto& place : looked_at) {
    if (const auto owner = owner_of_nearest(place); owner && *owner != 0) {
      return fmt::format("{} 属于 uid {}", platform::escape_for_log(place.string()), *owner);
    }
  }
  return std::nullopt;
}

std::string not_with_sudo_line(const std::string& why) {
  return fmt::format(
      "brelm-agent: 请不要用 sudo 运行本程序（{}）：以 root 身份运行会把用户文件夹交给 root，本次启动未写入任何文件就已退出。"
      "请以你自己的用户身份直接运行: brelm-agent",
      why);
}

std::vector<fs::path> foreign_program_places(const platform::Environment& env) {
  std::vector<fs::path> found;
  const uid_t me = ::geteuid();
  if (me == 0) return found;
  for (auto& place : program_places(env)) {
    struct stat st {};
    if (::lstat(place.c_str(), &st) == 0 && st.st_uid != me) found.push_back(std::move(place));
  }
  return found;
}

}  // namespace brelm::desktop_client::shell
