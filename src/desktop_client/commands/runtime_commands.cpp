// The bundled Node.js and uv (without a bundled uv, the user's own): detection (present, answers
// --version, meets the minimum) and the automatic installation, which verifies the copy and points
// the environment at it. Nothing is downloaded here.
#include <desktop_client/commands/package_handlers.hpp>

#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <brelm_agent_core/services/env_sync.hpp>
#include <platform/environment.hpp>
#include <platform/file_system.hpp>
#include <platform/log_target.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace brelm::desktop_client::commands::handlers {

namespace fs = std::filesystem;
namespace deps = brelm_agent_core::dependencies;
namespace svc = brelm_agent_core::services;
using nlohmann::json;

namespace {

// The page names the same minimums (ui/src/lib/minimumVersions.json; the tests hold both to it).
constexpr std::string_view kUvMinimum = "0.5.0";

using platform::path_present;
using platform::path_text;

boost::asio::awaitable<deps::ProbeOutcome> probe(const RuntimeSlice& ctx, const fs::path& exe) {
  deps::ProbeContext probing;
  probing.env = ctx.environment();
  probing.probe_time_limit = ctx.detection.probe_limit;
  co_return co_await deps::run_probe(probing, exe.string(), deps::probe_args("--version"));
}

// Why a probe did not run to its end, as the user reads it.
std::string unfinished_text(const RuntimeSlice& ctx, const deps::ProbeOutcome& p) {
  return p.timed_out ? fmt::format("超时({}s)", ctx.detection.probe_limit.count()) : p.error;
}

// `error`: why the runtime gave no version although it is there (it did not answer in time), so
// that the page does not call it missing; null otherwise.
json detect_result(bool installed, std::optional<std::string> version, bool meets,
                   std::optional<std::string> error = std::nullopt) {
  json out = json::object();
  out["installed"] = installed;
  out["version"] = version ? json(*version) : json(nullptr);
  out["meetsRequirement"] = meets;
  out["error"] = error ? json(*error) : json(nullptr);
  return out;
}

// The not-installed answer for a probe that did not end with a version.
json unanswered(const RuntimeSlice& ctx, const fs::path& exe, const deps::ProbeOutcome& p) {
  if (p.timed_out) {
    return detect_result(false, std::nullopt, false,
                         fmt::format("未响应: {} 在 {} 秒内没有回答 --version", path_text(exe), ctx.detection.probe_limit.count()));
  }
  return detect_result(false, std::nullopt, false);
}

json install_result(std::optional<std::string> version, std::optional<std::string> error) {
  json out = json::object();
  out["success"] = !error.has_value();
  out["version"] = version ? json(*version) : json(nullptr);
  out["error"] = error ? json(*error) : json(nullptr);
  return out;
}

// No package registry this program is built from carries a uv build, so a packaged uv is rare on
// Linux: without one, the uv the user installed serves (find_uv says where it is looked for); the
// minimum version applies to it as to a packaged one.
std::expected<deps::UvLookup, std::string> find_uv(const RuntimeSlice& ctx) {
  auto found = deps::find_uv(ctx.runtime, ctx.environment(), platform::real_file_system());
  if (found && found->executable) SPDLOG_DEBUG("[UvDetect] 使用 uv: {}", path_text(*found->executable));
  return found;
}

void sync_environment(const RuntimeSlice& ctx) {
  if (!ctx.env_sync) return;
  if (auto r = ctx.env_sync(); !r) SPDLOG_WARN("[EnvSync] 同步失败: {}", r.error());
}

}  // namespace

Task dependency_node_detect(RuntimeSlice ctx, Call&) {
  auto dir = deps::node_runtime_dir(ctx.runtime, platform::real_file_system());
  if (!dir) co_return std::unexpected(dir.error());
  const fs::path exe = *dir / "bin" / "node";
  if (!path_present(exe)) co_return detect_result(false, std::nullopt, false);
  auto p = co_await probe(ctx, exe);
  if (!p.success) co_return unanswered(ctx, exe, p);
  auto version = deps::node_version_from_output(p.text);
  const bool meets = deps::version_at_least(version, deps::kNodeMinVersion);
  SPDLOG_INFO("[NodeDetect] app runtime node: v{} (满足要求: {})", version, meets);
  co_return detect_result(true, version, meets);
}

Task dependency_uv_detect(RuntimeSlice ctx, Call&) {
  auto uv = find_uv(ctx);
  if (!uv) co_return std::unexpected(uv.error());
  if (!uv->executable) co_return detect_result(false, std::nullopt, false);
  const fs::path exe = *uv->executable;
  auto p = co_await probe(ctx, exe);
  if (!p.success) co_return unanswered(ctx, exe, p);
  auto version = deps::uv_version_from_output(p.text);
  if (!version) co_return detect_result(false, std::nullopt, false);
  const bool meets = deps::version_at_least(*version, kUvMinimum);
  SPDLOG_INFO("[UvDetect] 本地 uv: v{} (满足要求: {})", *version, meets);
  co_return detect_result(true, version, meets);
}

Task node_install_auto(RuntimeSlice ctx, Call&) {
  const auto& at = ctx.runtime;
  SPDLOG_INFO("[NodeInstall] 开始自动安装 Node.js...");
  auto resources = deps::runtime_resources_dir(at);
  if (!resources) co_return std::unexpected(resources.error());

  // Only the installed resource folder: a working directory holding resources/node must not
  // supply the runtime the program then runs.
  const fs::path dir = *resources / "node";
  if (!path_present(dir)) {
    co_return install_result(std::nullopt, fmt::format("Node.js 资源文件未找到: {}", path_text(dir)));
  }
  SPDLOG_DEBUG("[NodeInstall] 使用打包资源路径: {}", path_text(dir));

  // The bundled copy is used only after it has shown it runs.
  auto log = platform::target_logger("brelm_agent_core::dependency");
  SPDLOG_LOGGER_INFO(log, "[NodeInstaller] 验证打包的 Node.js 资源: {}", path_text(dir));
  std::optional<std::string> failure;
  std::string version;
  const fs::path exe = dir / "bin" / "node";
  if (!path_present(exe)) {
    failure = fmt::format("安装失败: 打包的 Node.js 二进制文件不存在: {}", path_text(exe));
  } else {
    auto p = co_await probe(ctx, exe);
    if (!p.finished) {
      failure = fmt::format("执行命令失败: {}", unfinished_text(ctx, p));
    } else if (!p.success) {
      failure = "执行命令失败: node --version failed";
    } else {
      version = deps::node_version_from_output(p.text);
      SPDLOG_LOGGER_INFO(log, "[NodeInstaller] Node.js 资源验证通过: v{} at {}", version, path_text(exe));
    }
  }
  if (failure) {
    SPDLOG_ERROR("[NodeInstall] 安装失败: {}", *failure);
    co_return install_result(std::nullopt, "安装失败: " + *failure);
  }
  SPDLOG_INFO("[NodeInstall] 安装成功: v{} at {}", version, path_text(exe));
  sync_environment(ctx);
  co_return install_result(version, std::nullopt);
}

Task uv_install_auto(RuntimeSlice ctx, Call&) {
  SPDLOG_INFO("[UvInstall] 验证打包的 uv 资源...");
  auto uv = find_uv(ctx);
  if (!uv) co_return std::unexpected(uv.error());
  if (!uv->executable) {
    const auto text = deps::uv_not_found_text(*uv);
    SPDLOG_ERROR("[UvInstall] {}", text);
    co_return install_result(std::nullopt, text);
  }
  const fs::path exe = *uv->executable;
  auto p = co_await probe(ctx, exe);
  if (!p.finished) {
    SPDLOG_ERROR("[UvInstall] 执行 uv --version 失败: {}", unfinished_text(ctx, p));
    co_return install_result(std::nullopt, fmt::format("执行失败: {}", unfinished_text(ctx, p)));
  }
  if (!p.success) {
    SPDLOG_ERROR("[UvInstall] 获取 uv 版本失败: {}", p.error_text);
    co_return install_result(std::nullopt, fmt::format("获取版本失败: {}", p.error_text));
  }
  // A uv that prints its version alone is read as it prints it.
  const std::string version =
      deps::uv_version_from_output(p.text).value_or(std::string(platform::trim(p.text)));
  SPDLOG_INFO("[UvInstall] uv 已就绪: v{} at {}", version, path_text(exe));
  sync_environment(ctx);
  co_return install_result(version, std::nullopt);
}

}  // namespace brelm::desktop_client::commands::handlers
