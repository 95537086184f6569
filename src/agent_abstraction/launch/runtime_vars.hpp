#pragma once
// The runtime's variables, and the search paths for agent children built from its folders.

#include <platform/file_system.hpp>
#include <platform/environment.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_abstraction {

// The runtime's variables, which env_sync sets for the children and every choice of a node or a
// search path reads; named here, the lowest floor that reads them.
// The program's runtime folders, as a path list.
inline constexpr std::string_view kRuntimePathVar = "BRELM_APP_RUNTIME_PATH";
// The node the program runs scripts with.
inline constexpr std::string_view kNodeExeVar = "BRELM_NODE_EXE";
// The node an agent's npm command runs with on a Windows machine, before all others.
inline constexpr std::string_view kNodePathVar = "BRELM_NODE_PATH";

// A variable counts as set when present and valid UTF-8.
std::optional<std::string> unicode_var(const platform::Environment& env, std::string_view name);

// The directories of BRELM_APP_RUNTIME_PATH (split at the platform's list separator), de-duplicated.
std::vector<std::string> runtime_path_dirs(const platform::Environment& env);

// The search path for an agent child when its configuration has none: the runtime directories as
// given, else the private Node.js and npm-shim folders that exist. Nothing when neither yields a
// directory, so the child keeps the program's own PATH.
std::optional<std::string> fallback_agent_path(const platform::Environment& env, const platform::FileSystem& fs);

}  // namespace brelm::agent_abstraction
