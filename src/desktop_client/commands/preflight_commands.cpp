// Preflight: the three service ports, the working folders and the three programs, checked before
// the services start; and what the user can do about each failed check.
#include <desktop_client/commands/package_handlers.hpp>

#include <brelm_agent_core/preflight/preflight.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/folders.hpp>

#include <fmt/format.h>

namespace brelm::desktop_client::commands::handlers {

namespace pf = brelm_agent_core::preflight;

Task preflight_check(PreflightSlice ctx, Call&) {
  const auto env = ctx.environment();
  auto app = shell::private_app_data_dir(env);
  if (!app) co_return std::unexpected(fmt::format("获取应用数据目录失败: {}", app.error()));

  std::shared_ptr<shell::SettingsStore> store;
  if (ctx.store) {
    if (auto opened = ctx.store()) store = *opened;
  }
  // A missing or unreadable setting gives the default; preflight reports no store problems.
  auto port = [&](std::string_view key, std::uint16_t fallback) {
    if (!store) return fallback;
    auto v = shell::get_store_port(*store, key);
    return v && *v ? **v : fallback;
  };
  std::filesystem::path workspace = *app / "workspace";
  if (store) {
    if (auto v = shell::get_store_string(*store, shell::kWorkspaceDirKey); v && *v) workspace = **v;
  }

  pf::PreflightConfig config;
  config.ports = {{"文件服务", port(shell::kFileServerPortKey, shell::kDefaultFileServerPort)},
                  {"Agent 服务", port(shell::kAgentPortKey, shell::kPreflightAgentPort)},
                  {"MCP Proxy", port(shell::kMcpProxyPortKey, shell::kDefaultMcpProxyPort)}};
  config.dirs = {{"工作区", workspace}, {"日志", *app / "logs"}, {"缓存", platform::local_cache_dir(env)}};
  config.check_dependencies = true;
  co_return pf::to_json(pf::run_preflight(config, env));
}

Task preflight_fix(Call& call) {
  shell::PageJson out = shell::PageJson::array();
  for (const auto& f : pf::fix_checks(call.args.string_list("checkIds"))) out.push_back(pf::to_json(f));
  co_return out;
}

}  // namespace brelm::desktop_client::commands::handlers
