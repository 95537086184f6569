/*
 * Reads the runtime-path variable, when it is valid UTF-8, as a de-duplicated directory list. It
 * also builds an agent child's fallback search path, either from that variable or from whichever
 * private folders under the app data directory exist.
 */
#include <agent_abstraction/launch/runtime_vars.hpp>

#include <platform/folders.hpp>
#include <platform/text.hpp>
#include <platform/run_command.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

namespace brelm::agent_abstraction {

std::optional<std::string> unicode_var(const platform::Environment& env, std::string_view name) {
  auto v = env.get(name);
  // Lossy decoding changes only malformed bytes, so comparing the result with the original keeps
  // the value exactly when it is valid UTF-8.
  if (!v || platform::decode_utf8_lossy(*v) != *v) return std::nullopt;
  return v;
}

std::vector<std::string> runtime_path_dirs(const platform::Environment& env) {
  auto raw = unicode_var(env, kRuntimePathVar);
  if (!raw) return {};
  return platform::split_path_list(platform::trim(*raw), {.trim = true, .dedupe = true});
}

std::optional<std::string> fallback_agent_path(const platform::Environment& env, const platform::FileSystem& fs) {
  if (auto raw = unicode_var(env, kRuntimePathVar)) {
    auto trimmed = platform::trim(*raw);
    // A value of separators only names no directory: it must not become an empty search path.
    if (!trimmed.empty() && !platform::split_path_list(trimmed, {.trim = true}).empty()) {
      SPDLOG_INFO("[Env] 已从 BRELM_APP_RUNTIME_PATH 构建 PATH");
      return std::string(trimmed);
    }
  }
  const auto app = platform::app_data_dir(env);
  std::vector<std::string> kept;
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
