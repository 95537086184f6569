/*
 * Composes the search path the program gives itself and the environment its service children
 * inherit. runtime_path_list gathers entries in three passes: the runtime path variable's folders,
 * then the folders of the tools in kPathTools found on the user's inherited path, then that
 * inherited path's own entries. push_unique and add_exe_dir keep the first occurrence of each
 * entry, so earlier passes win. apply_startup_path saves the untouched PATH under kOriginalPathVar
 * before overwriting PATH, and inherited_path reads that saved copy, so a later composition starts
 * again from the user's path.
 */
#include <brelm_agent_core/dependencies/path_env.hpp>

#include <agent_abstraction/launch/runtime_vars.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/text.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;
using agent_abstraction::unicode_var;

namespace {

void push_unique(std::vector<std::string>& entries, std::string_view dir) {
  // An empty or relative entry would name the working directory or a folder under it; one
  // holding the separator would split.
  if (dir.empty() || dir.front() != '/' || dir.find(platform::kPathListSeparator) != std::string_view::npos) return;
  // The comparison is by whole entry, and the first occurrence keeps its place: "/usr/bin" given
  // by the runtime variable stays ahead of the same entry met again in the inherited path.
  if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.emplace_back(dir);
}

}  // namespace

// After apply_startup_path has run, PATH holds the composed value. Preferring the saved copy stops
// a second composition from stacking onto an already rewritten path.
std::string inherited_path(const platform::Environment& env) {
  if (auto original = env.get(kOriginalPathVar)) return *original;
  return env.get("PATH").value_or("");
}

std::optional<std::string> find_exe_with_where(std::string_view exe_name, std::string_view search_path) {
  auto found = platform::find_executable(exe_name, search_path);
  if (!found) return std::nullopt;
  fs::path dir = found->parent_path();
  // A lookup result with no folder part (a bare name) has an empty parent, which would make an
  // empty entry meaning the working directory.
  if (dir.empty()) return std::nullopt;
  // Git for Windows-style trees keep the shell-bearing "bin" beside "cmd"; prefer it.
  auto name = dir.filename().string();
  // The parent_path() != dir test stops at the root. For example, "/opt/git/cmd/git" gives dir
  // "/opt/git/cmd", and if "/opt/git/bin/bash" is executable, "/opt/git/bin" is returned.
  if (platform::ascii_iequals(name, "cmd") && dir.has_parent_path() && dir.parent_path() != dir) {
    auto bin = dir.parent_path() / "bin";
    if (platform::is_executable_file(bin / "bash")) return bin.string();
  }
  return dir.string();
}

// Each tool is looked up separately, so a tool that is not found adds nothing and the loop over
// kPathTools just moves on.
void add_exe_dir(std::vector<std::string>& entries, std::string_view exe_name,
                 std::string_view search_path) {
  auto dir = find_exe_with_where(exe_name, search_path);
  // A folder holding the list separator would be split into two entries when joined. An already
  // listed folder keeps its earlier position.
  if (!dir || dir->find(platform::kPathListSeparator) != std::string::npos ||
      std::find(entries.begin(), entries.end(), *dir) != entries.end())
    return;
  SPDLOG_DEBUG("[Env] 已添加 {} 目录到 PATH", *dir);
  entries.push_back(*dir);
}

std::vector<std::string> runtime_path_list(const platform::Environment& env) {
  std::vector<std::string> entries;
  if (auto raw = unicode_var(env, agent_abstraction::kRuntimePathVar)) {
    for (auto& dir : platform::split_path_list(platform::trim(*raw), {.trim = true, .dedupe = true})) push_unique(entries, dir);
  }
  const std::string user_path = inherited_path(env);
  // Tools are searched on the user's own path, not on the list being built, so a tool reached only
  // through the runtime folders adds no second entry.
  for (auto tool : kPathTools) add_exe_dir(entries, tool, user_path);
  // The user's own entries stay reachable, after ours (system tools live there on Linux).
  for (auto& dir : platform::split_path_list(user_path, {.trim = true, .dedupe = true})) push_unique(entries, dir);
  return entries;
}

std::string runtime_path_entries(const platform::Environment& env) {
  return platform::join_path_list(runtime_path_list(env));
}

fs::path user_npm_bin_dir(const platform::Environment& env) {
  return platform::roaming_app_data_dir(env) / "npm" / "bin";
}

// If the roaming data folder is not absolute, push_unique's leading '/' check drops the npm folder
// and the result equals runtime_path_entries.
std::string append_appdata_npm(const platform::Environment& env) {
  auto entries = runtime_path_list(env);
  push_unique(entries, user_npm_bin_dir(env).string());  // by entry, not by substring
  return platform::join_path_list(entries);
}

fs::path app_logs_dir(const platform::Environment& env) { return platform::log_dir(env); }

// PATH is not in this list; a child receives only these names through child_env_whitelist.
std::vector<std::string_view> child_env_names() {
  return {
      // who the user is, where home and temporary files are, and the language of text
      "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR",
      "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
      // the program's own runtimes and data
      agent_abstraction::kRuntimePathVar, "BRELM_APP_DATA_DIR",
      // logging filters: ours and the agents'
      "LOG_FILTER", "AGENT_LOG_FILTER",
      // package mirrors and proxies
      "MCP_PROXY_NPM_REGISTRY", "MCP_PROXY_PYPI_INDEX_URL", "npm_config_registry", "UV_INDEX_URL",
      "PIP_INDEX_URL", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
      "no_proxy",
  };
}

EnvPairs child_env_whitelist(const platform::Environment& env) {
  EnvPairs out;
  for (auto name : child_env_names()) {
    // Names that are unset, or that unicode_var yields nothing for, are skipped rather than passed
    // on as empty values.
    if (auto v = unicode_var(env, name)) out.emplace_back(std::string(name), std::move(*v));
  }
  return out;
}

StartupPath compose_startup_path(const platform::Environment& env) {
  StartupPath out;
  // The original is kept only on the first composition. Once kOriginalPathVar exists, it is left
  // as it was, even if PATH has changed since.
  if (!env.contains(kOriginalPathVar)) out.original_to_keep = env.get("PATH").value_or("");
  out.path = runtime_path_entries(env);
  return out;
}

// Both values come from the `env` snapshot taken before either variable is set. The saved original
// is written before PATH, so PATH is never replaced while the user's value is still unrecorded.
std::string apply_startup_path(const platform::Environment& env) {
  auto startup = compose_startup_path(env);
  if (startup.original_to_keep) {
    platform::Environment::set_process_variable(std::string(kOriginalPathVar), *startup.original_to_keep);
  }
  platform::Environment::set_process_variable("PATH", startup.path);
  return startup.path;
}

}  // namespace brelm::brelm_agent_core::dependencies
