/*
 * Reads the runtime-path variable only when it is valid UTF-8 and turns it into directories, or
 * into a search path for an agent child. fallback_agent_path prefers the trimmed variable as given
 * whenever it names at least one directory; otherwise it joins whichever of two folders under the
 * app data directory exist, and returns nothing when neither does.
 */
#include <agent_abstraction/launch/path_env.hpp>

#include <platform/folders.hpp>
#include <platform/text.hpp>
#include <platform/run_command.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

namespace brelm::agent_abstraction {

std::optional<std::string> unicode_var(const platform::Environment& env, std::string_view name) {
  auto v = env.get(name);
  // A value is kept only if lossy decoding leaves it unchanged, that is only when it is already
  // valid UTF-8; an unset and a malformed variable both give nullopt.
  if (!v || platform::decode_utf8_lossy(*v) != *v) return std::nullopt;
  return v;
}

std::vector<std::string> split_dir_list(std::string_view list, char separator, bool dedupe) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that the piece after the last separator is read. With ';', "a; ;a;" splits
  // into "a", " ", "a" and "", which becomes ["a","a"] after trimming and dropping empties, or
  // ["a"] when dedupe keeps only the first copy.
  while (start <= list.size()) {
    auto end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    auto piece = platform::trim(list.substr(start, end - start));
    if (!piece.empty() && (!dedupe || std::find(out.begin(), out.end(), piece) == out.end())) {
      out.emplace_back(piece);
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> runtime_path_dirs(const platform::Environment& env) {
  auto raw = unicode_var(env, kRuntimePathVar);
  if (!raw) return {};
  return split_dir_list(platform::trim(*raw), platform::kPathListSeparator, true);
}

std::optional<std::string> fallback_agent_path(const platform::Environment& env, const platform::FileSystem& fs) {
  if (auto raw = unicode_var(env, kRuntimePathVar)) {
    auto trimmed = platform::trim(*raw);
    // A value of separators only names no directory: it must not become an empty search path.
    if (!trimmed.empty() && !split_dir_list(trimmed, platform::kPathListSeparator, false).empty()) {
      SPDLOG_INFO("[Env] 已从 BRELM_APP_RUNTIME_PATH 构建 PATH");
      return std::string(trimmed);
    }
  }
  const auto app = platform::app_data_dir(env);
  std::vector<std::string> kept;
  // The node runtime folder comes before the npm shim folder in the joined list, and each is kept
  // only if fs reports that it exists.
  for (auto candidate : {app / "runtime" / "node" / "bin", app / "node_modules" / ".bin"}) {
    auto text = platform::decode_utf8_lossy(candidate.string());
    if (fs.exists(text)) kept.push_back(text);
  }
  if (kept.empty()) return std::nullopt;
  auto joined = platform::join_path_list(kept);
  SPDLOG_INFO("[Env] 从 APPDATA 构建 PATH: {}", joined);
  return joined;
}

}  // namespace brelm::agent_abstraction
