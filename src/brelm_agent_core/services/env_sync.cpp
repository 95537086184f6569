#include <brelm_agent_core/services/env_sync.hpp>

#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/node_install.hpp>
#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/log_target.hpp>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <array>
#include <charconv>
#include <mutex>

namespace brelm::brelm_agent_core::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncLogTarget = "brelm_agent_core::dependency::path_env";

std::expected<fs::path, std::string> runtime_dir_for(const RuntimeLocations& at, const fs::path& rel) {
  auto resources = runtime_resources_dir(at);
  if (!resources) return std::unexpected(resources.error());
  return *resources / rel;
}

std::string sep() { return std::string(1, platform::kPathListSeparator); }

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint32_t major_minor(std::string_view part) {
  part = platform::trim(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (!part.empty() && part.front() == '+') return 0;  // a single sign only
  return parse_u32(part).value_or(0);
}

std::uint32_t patch_part(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  return parse_u32(part.substr(0, n)).value_or(0);
}

std::array<std::uint32_t, 3> triple(std::string_view v) {
  std::array<std::string_view, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    parts[i] = v.substr(0, dot);
    if (dot == std::string_view::npos) {
      v = {};
      for (std::size_t k = i + 1; k < 3; ++k) parts[k] = {};
      break;
    }
    v.remove_prefix(dot + 1);
  }
  return {major_minor(parts[0]), major_minor(parts[1]), patch_part(parts[2])};
}

}  // namespace

RuntimeLocations installed_locations() {
  RuntimeLocations at;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) {
    at.exe_dir = self.parent_path();
    at.resource_dir = at.exe_dir;
  }
  return at;
}

std::expected<fs::path, std::string> runtime_resources_dir(const RuntimeLocations& at) {
  if (at.resource_dir.empty()) return std::unexpected(std::string("获取资源目录失败: resource folder unknown"));
  return at.resource_dir / "resources";
}

std::expected<fs::path, std::string> node_runtime_dir(const RuntimeLocations& at, const platform::FileSystem& fs) {
  auto dir = runtime_dir_for(at, "node");
  if (!dir || fs.exists(dir->string())) return dir;
  // No packaged runtime: the one the dependency manager downloaded, once it is there whole (no
  // installation still moving it into place).
  if (!at.private_node_dir.empty() && fs.exists((at.private_node_dir / "bin" / "node").string()) &&
      !dependencies::node_install_unfinished(at.private_node_dir)) {
    return at.private_node_dir;
  }
  return dir;
}

std::expected<UvLookup, std::string> find_uv(const RuntimeLocations& at, const platform::Environment& env,
                                             const platform::FileSystem& fs) {
  auto packaged = runtime_dir_for(at, fs::path("uv") / "bin");
  if (!packaged) return std::unexpected(packaged.error());
  UvLookup out;
  out.runtime_dir = *packaged;
  std::vector<fs::path> folders{*packaged};
  const fs::path home = platform::home_dir(env);
  folders.push_back(home / ".local" / "bin");
  folders.push_back(home / ".cargo" / "bin");
  for (const auto& folder : folders) {
    out.places.push_back(folder.string());
    if (!out.executable && fs.is_file((folder / "uv").string())) {
      out.executable = folder / "uv";
      out.runtime_dir = folder;
    }
  }
  out.places.emplace_back("PATH");
  if (out.executable) return out;
  // Relative entries are skipped by the lookup: nothing is run from the working directory.
  if (auto found = platform::find_executable("uv", dependencies::inherited_path(env))) out.executable = *found;
  return out;
}

std::string uv_not_found_text(const UvLookup& lookup) {
  std::string places;
  for (const auto& p : lookup.places) places += (places.empty() ? "" : "、") + p;
  return "未找到 uv，已查找: " + places;
}

std::expected<std::string, std::string> runtime_dirs(const RuntimeLocations& at, const platform::Environment& env,
                                                     const platform::FileSystem& fs) {
  auto node = node_runtime_dir(at, fs);
  if (!node) return std::unexpected(node.error());
  auto uv = find_uv(at, env, fs);
  if (!uv) return std::unexpected(uv.error());
  return (*node / "bin").string() + sep() + uv->runtime_dir.string();
}

std::expected<std::string, std::string> runtime_tool_path(const RuntimeLocations& at, std::string_view name,
                                                          const platform::FileSystem& fs) {
  auto node = node_runtime_dir(at, fs);
  if (!node) return std::unexpected(node.error());
  return (*node / "bin" / std::string(name)).string();
}

std::expected<std::string, std::string> path_with_runtime_dirs(const RuntimeLocations& at,
                                                               const platform::Environment& env,
                                                               const platform::FileSystem& fs) {
  auto dirs = runtime_dirs(at, env, fs);
  if (!dirs) return dirs;
  return *dirs + sep() + env.get("PATH").value_or("");
}

std::expected<EnvChanges, std::string> plan_env_sync(const platform::Environment& env, const RuntimeLocations& at,
                                                     const fs::path& app_data_dir,
                                                     const std::optional<std::string>& node_runtime,
                                                     const platform::FileSystem& fs) {
  auto log = platform::target_logger(kSyncLogTarget);
  auto dirs = runtime_dirs(at, env, fs);
  if (!dirs) return std::unexpected(dirs.error());
  EnvChanges out;

  std::string list = *dirs;
  if (!at.exe_dir.empty() && fs.exists(at.exe_dir.string())) list += sep() + at.exe_dir.string();
  if (auto bin = app_data_dir / "node_modules" / ".bin"; fs.exists(bin.string())) list += sep() + bin.string();
  SPDLOG_LOGGER_DEBUG(log, "[EnvSync] BRELM_APP_RUNTIME_PATH: {}", list);
  out.emplace_back(std::string(dependencies::kRuntimePathVar), list);

  if (!env.get("npm_config_registry")) {
    auto value = env.get("MCP_PROXY_NPM_REGISTRY").value_or(std::string(kBuiltinNpmMirror));
    out.emplace_back("npm_config_registry", value);
    out.emplace_back("MCP_PROXY_NPM_REGISTRY", value);
    SPDLOG_LOGGER_INFO(log, "[EnvSync] 已设置 npm_config_registry={}", shared_types::mask_url_credentials(value));
  }
  if (!env.get("UV_INDEX_URL")) {
    auto value = env.get("MCP_PROXY_PYPI_INDEX_URL").value_or(std::string(kBuiltinPypiMirror));
    out.emplace_back("UV_INDEX_URL", value);
    out.emplace_back("PIP_INDEX_URL", value);
    out.emplace_back("MCP_PROXY_PYPI_INDEX_URL", value);
    SPDLOG_LOGGER_INFO(log, "[EnvSync] 已设置 UV_INDEX_URL={}", shared_types::mask_url_credentials(value));
  }

  std::string original;
  if (auto saved = env.get(dependencies::kOriginalPathVar)) {
    original = *saved;
  } else {
    original = env.get("PATH").value_or("");
    out.emplace_back(std::string(dependencies::kOriginalPathVar), original);
    SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 保存原始 PATH: {}", original);
  }
  auto path = original.empty() ? list : list + sep() + original;
  out.emplace_back("PATH", path);
  SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 本进程 PATH: {}", path);

  if (node_runtime) {
    out.emplace_back("BRELM_NODE_EXE", *node_runtime);
    SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 已设置 BRELM_NODE_EXE={}", *node_runtime);
  }
  SPDLOG_LOGGER_DEBUG(log, "[EnvSync] 已同步 PATH 到应用内运行时目录");
  return out;
}

std::expected<void, std::string> env_sync(const RuntimeLocations& at) {
  static std::mutex serial;  // two syncs never interleave their writes
  std::lock_guard lock(serial);
  auto env = platform::Environment::capture();
  auto app = platform::app_data_dir(env);
  if (auto made = platform::ensure_private_dir(app); !made) return std::unexpected(std::move(made.error().message));
  std::optional<std::string> node;
  auto found = resolve_sidecar_binary(at, "node-runtime");
  if (!found) found = resolve_sidecar_binary(at, std::string("node-runtime") + std::string(kTargetSuffix));
  if (found) {
    node = *found;
  } else {
    platform::target_logger(kSyncLogTarget)
        ->debug("[EnvSync] 未找到 node-runtime sidecar，继续使用 runtime node/PATH: {}", found.error());
  }
  auto changes = plan_env_sync(env, at, app, node, platform::real_file_system());
  if (!changes) return std::unexpected(changes.error());
  for (auto& [name, value] : *changes) platform::Environment::set_process_variable(name, value);
  return {};
}

boost::asio::awaitable<std::optional<std::string>> probe_version(std::string exe, platform::Environment env) {
  dependencies::ProbeContext ctx;
  ctx.env = std::move(env);
  ctx.probe_time_limit = std::chrono::seconds(30);
  static constexpr std::array<const char*, 2> kFlags{"-V", "--version"};
  for (const char* flag : kFlags) {
    auto probe = co_await dependencies::run_probe(ctx, exe, dependencies::probe_args(flag));
    if (!probe.success) continue;
    if (auto v = dependencies::first_version_word(probe.text)) co_return v;
  }
  co_return std::nullopt;
}

bool version_at_least(std::string_view version, std::string_view minimum) {
  return triple(version) >= triple(minimum);
}

}  // namespace brelm::brelm_agent_core::services
