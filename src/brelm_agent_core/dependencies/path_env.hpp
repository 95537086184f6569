#pragma once
// The search path the program gives itself and its service children, and the environment a
// service child inherits. Every function reads the environment snapshot it is given.
#include <platform/environment.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// The user's PATH as the program inherited it, saved before the program replaces its own.
inline constexpr std::string_view kOriginalPathVar = "BRELM_ORIGINAL_PATH";

// Tools whose directories go ahead of the inherited path, in this order.
inline constexpr std::string_view kPathTools[] = {"python3", "node", "git", "bash", "go"};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The user's own search path: BRELM_ORIGINAL_PATH when set, else PATH.
std::string inherited_path(const platform::Environment& env);

// The directory of `exe_name` found on `search_path` (in-process, no shell). When that directory
// is Git's "cmd" folder and its sibling "bin" holds bash, the "bin" folder is given instead.
std::optional<std::string> find_exe_with_where(std::string_view exe_name, std::string_view search_path);

// Appends the directory of `exe_name` (found on `search_path`) unless it is already listed.
void add_exe_dir(std::vector<std::string>& entries, std::string_view exe_name,
                 std::string_view search_path);

// The composed entries: BRELM_APP_RUNTIME_PATH's directories, then the directories of
// kPathTools, then the inherited path's own entries; trimmed, never empty, each listed once.
std::vector<std::string> runtime_path_list(const platform::Environment& env);
// The same joined with ':'. Never starts or ends with ':' and never holds an empty entry
// (which would mean the working directory).
std::string runtime_path_entries(const platform::Environment& env);

// The user's npm folder for global tools: <roaming data>/npm/bin.
std::filesystem::path user_npm_bin_dir(const platform::Environment& env);
// runtime_path_entries with the user's npm folder last, unless it is already an entry.
std::string append_appdata_npm(const platform::Environment& env);

// The log directory ($XDG_STATE_HOME/brelm-agent/logs). Creates nothing.
std::filesystem::path app_logs_dir(const platform::Environment& env);

// Names passed on to service children, in this order (see child_env_whitelist).
std::vector<std::string_view> child_env_names();
// The (name, value) pairs of child_env_names that are set to valid UTF-8, in that order.
EnvPairs child_env_whitelist(const platform::Environment& env);

// What the program entry does before anything else runs: the value to give PATH, and the
// original PATH to keep in BRELM_ORIGINAL_PATH (absent when it is already kept).
struct StartupPath {
  std::string path;
  std::optional<std::string> original_to_keep;
};
StartupPath compose_startup_path(const platform::Environment& env);
// Applies compose_startup_path to the process environment through the platform's overlay (never
// setenv): BRELM_ORIGINAL_PATH first, then PATH. Returns the PATH now in force.
std::string apply_startup_path(const platform::Environment& env);

}  // namespace brelm::brelm_agent_core::dependencies
