#pragma once
// Keeping the program's own environment pointed at its private runtimes. The environment is an
// in-process model (platform::Environment's overlay, behind its mutex): env_sync writes the model,
// and every child's environment block is built from a capture of it. Nothing calls setenv.
#include <brelm_agent_core/dependencies/runtime_locations.hpp>
#include <platform/environment.hpp>
#include <platform/file_system.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::services {

// Mirrors used when the user has set none.
inline constexpr std::string_view kBuiltinNpmMirror = "https://registry.npmmirror.com";
inline constexpr std::string_view kBuiltinPypiMirror = "https://mirrors.aliyun.com/pypi/simple/";



using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// What env_sync writes, in order, given the environment as it is: BRELM_APP_RUNTIME_PATH, the
// npm and PyPI mirrors when unset, BRELM_ORIGINAL_PATH once, PATH rebuilt from it (so repeated
// calls never stack), and BRELM_NODE_EXE when `node_runtime` (the bundled node) is known.
std::expected<EnvChanges, std::string> plan_env_sync(const platform::Environment& env,
                                                     const dependencies::RuntimeLocations& at,
                                                     const std::filesystem::path& app_data_dir,
                                                     const std::optional<std::string>& node_runtime,
                                                     const platform::FileSystem& fs);

// Applies plan_env_sync to the process model. Calls are serialised; readers see old or new values.
// Errors: the application data folder cannot be created, or the resource folder is unknown.
std::expected<void, std::string> env_sync(const dependencies::RuntimeLocations& at);

}  // namespace brelm::brelm_agent_core::services
