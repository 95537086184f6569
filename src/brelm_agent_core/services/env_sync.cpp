/*
 * Builds and applies environment changes that point child programs at the application's private
 * runtimes. plan_env_sync reads only the Environment and FileSystem it is given and returns
 * ordered name and value pairs. env_sync captures the process environment, makes sure the data
 * folder exists and looks up the bundled node. It then plans and writes each pair into the process
 * model while holding a static mutex.
 */
#include <brelm_agent_core/services/env_sync.hpp>

#include <brelm_agent_core/dependencies/detection.hpp>
#include <agent_abstraction/launch/runtime_vars.hpp>
#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/log_target.hpp>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <mutex>

namespace brelm::brelm_agent_core::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncLogTarget = "brelm_agent_core::dependency::path_env";

// The platform's PATH list separator as a one-character string.
std::string sep() { return std::string(1, platform::kPathListSeparator); }

}  // namespace

// The only error comes from runtime_dirs; every later step adds pairs and cannot fail.
std::expected<EnvChanges, std::string> plan_env_sync(const platform::Environment& env, const dependencies::RuntimeLocations& at,
                                                     
                                                     const fs::path& app_data_dir,
                                                     const std::optional<std::string>& node_runtime,
                                                     const platform::FileSystem& fs) {
  auto log = platform::target_logger(kSyncLogTarget);
  auto dirs = dependencies::runtime_dirs(at, env, fs);
  if (!dirs) return std::unexpected(dirs.error());
  EnvChanges out;

  std::string list = *dirs;
  // Each extra folder is added only when it exists, after the runtime folders: runtime folders A
  // and B, the exe folder E and the private .bin folder give A, B, E, .bin, joined by the
  // separator.
  if (!at.exe_dir.empty() && fs.exists(at.exe_dir.string())) list += sep() + at.exe_dir.string();
  if (auto bin = app_data_dir / "node_modules" / ".bin"; fs.exists(bin.string())) list += sep() + bin.string();
  SPDLOG_LOGGER_DEBUG(log, "[EnvSync] BRELM_APP_RUNTIME_PATH: {}", list);
  out.emplace_back(std::string(agent_abstraction::kRuntimePathVar), list);

  // A registry the user already set wins and is left alone; otherwise MCP_PROXY_NPM_REGISTRY, else
  // the builtin mirror, goes into both names so npm and the proxy use the same one.
  if (!env.get("npm_config_registry")) {
    auto value = env.get("MCP_PROXY_NPM_REGISTRY").value_or(std::string(kBuiltinNpmMirror));
    out.emplace_back("npm_config_registry", value);
    out.emplace_back("MCP_PROXY_NPM_REGISTRY", value);
    SPDLOG_LOGGER_INFO(log, "[EnvSync] 已设置 npm_config_registry={}", shared_types::mask_url_credentials(value));
  }
  // Keyed on UV_INDEX_URL only: when it is unset, PIP_INDEX_URL is written too, even if the user
  // set it.
  if (!env.get("UV_INDEX_URL")) {
    auto value = env.get("MCP_PROXY_PYPI_INDEX_URL").value_or(std::string(kBuiltinPypiMirror));
    out.emplace_back("UV_INDEX_URL", value);
    out.emplace_back("PIP_INDEX_URL", value);
    out.emplace_back("MCP_PROXY_PYPI_INDEX_URL", value);
    SPDLOG_LOGGER_INFO(log, "[EnvSync] 已设置 UV_INDEX_URL={}", shared_types::mask_url_credentials(value));
  }

  // The PATH seen on the first call is saved once and reused. Starting from PATH "/usr/bin", every
  // call yields the list followed by "/usr/bin", never the list twice.
  std::string original;
  if (auto saved = env.get(dependencies::kOriginalPathVar)) {
    original = *saved;
  } else {
    original = env.get("PATH").value_or("");
    out.emplace_back(std::string(dependencies::kOriginalPathVar), original);
    SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 保存原始 PATH: {}", original);
  }
  // An empty original PATH leaves no trailing separator.
  auto path = original.empty() ? list : list + sep() + original;
  out.emplace_back("PATH", path);
  SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 本进程 PATH: {}", path);

  if (node_runtime) {
    out.emplace_back(std::string(agent_abstraction::kNodeExeVar), *node_runtime);
    SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 已设置 BRELM_NODE_EXE={}", *node_runtime);
  }
  SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 已同步 PATH 到应用内运行时目录");
  return out;
}

std::expected<void, std::string> env_sync(const dependencies::RuntimeLocations& at) {
  static std::mutex serial;  // two syncs never interleave their writes
  std::lock_guard lock(serial);
  auto env = platform::Environment::capture();
  auto app = platform::app_data_dir(env);
  // A data folder that is a link to another disk is checked where the link leads, as the store
  // checks it.
  std::error_code ec;
  // If the folder cannot be resolved, e.g. it does not exist yet, the unresolved path is created
  // instead.
  auto real = std::filesystem::canonical(app, ec);
  if (auto made = platform::ensure_private_dir(ec ? app : real); !made) {
    return std::unexpected(std::move(made.error().message));
  }
  std::optional<std::string> node;
  // The plain name is tried first, then the name carrying the build target. A missing bundled node
  // is not an error: it is logged and BRELM_NODE_EXE is not written.
  auto found = resolve_sidecar_binary(at, "node-runtime");
  if (!found) found = resolve_sidecar_binary(at, std::string("node-runtime") + std::string(kTargetSuffix));
  if (found) {
    node = *found;
  } else {
    platform::target_logger(kSyncLogTarget)
        ->debug("[EnvSync] 未找到 node-runtime sidecar，继续使用 runtime node/PATH: {}", found.error());
  }
  // The plan checks the .bin folder under the unresolved data folder path.
  auto changes = plan_env_sync(env, at, app, node, platform::real_file_system());
  if (!changes) return std::unexpected(changes.error());
  // Written in plan order, so BRELM_ORIGINAL_PATH is stored before PATH is replaced.
  for (auto& [name, value] : *changes) platform::Environment::set_process_variable(name, value);
  return {};
}

}  // namespace brelm::brelm_agent_core::services
