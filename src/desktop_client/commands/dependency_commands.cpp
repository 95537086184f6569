// The dependency manager's commands. Each call makes its own manager and drops it when done;
// installations and removals through npm's global tree take that tree's lock.
#include <desktop_client/commands/npm_prefix.hpp>
#include <desktop_client/commands/package_handlers.hpp>

#include <brelm_agent_core/dependencies/manager.hpp>
#include <brelm_agent_core/dependencies/npm_registry.hpp>
#include <desktop_client/shell/store_readers.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace brelm::desktop_client::commands::handlers {

namespace deps = brelm_agent_core::dependencies;
using nlohmann::json;

namespace {

deps::DependencyManager make_manager(const CommandContext& ctx) {
  auto env = ctx.environment();
  auto reader = [&ctx](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    if (!ctx.store) return std::optional<std::string>();
    auto store = ctx.store();
    if (!store) return std::unexpected(store.error());
    return shell::get_store_string(**store, key);
  };
  auto registry = deps::resolve_npm_registry(env, reader);
  return deps::DependencyManager(deps::DependencyManagerOptions::for_user(std::move(env), std::move(registry), nullptr));
}

json item_json(const deps::DependencyItem& item) {
  json out = json::object();
  out["name"] = item.name;
  out["display_name"] = item.display_name;
  out["version"] = item.version ? json(*item.version) : json(nullptr);
  out["status"] = item.status.text();
  out["required"] = item.required;
  out["description"] = item.description;
  return out;
}

bool is_npm_item(std::string_view name) {
  return std::ranges::find(deps::kNpmCatalogueItems, name) != std::ranges::end(deps::kNpmCatalogueItems);
}

// Only the catalogue's own npm tools leave npm's global tree; npm itself stays, since nothing
// could put it back afterwards.
bool may_uninstall(std::string_view name) { return is_npm_item(name) && name != "npm"; }

boost::asio::awaitable<CommandResult> install_one(const CommandContext& ctx, std::string name) {
  auto manager = make_manager(ctx);
  auto progress = progress_events(ctx, name);
  if (progress) progress("install", fmt::format("安装 {}", name));
  PrefixGuard guard;
  if (is_npm_item(name)) guard = co_await lock_npm_prefix(std::string(kGlobalNpmPrefix));
  auto r = co_await manager.install_dependency(name);
  if (!r) {
    if (progress) progress("failed", r.error().message());
    co_return std::unexpected(fmt::format("安装失败: {}", r.error().message()));
  }
  if (progress) progress("done", fmt::format("{} 安装完成", name));
  co_return json(true);
}

boost::asio::awaitable<std::expected<void, std::string>> uninstall_one(deps::DependencyManager& manager,
                                                                      const std::string& name) {
  if (!may_uninstall(name)) co_return std::unexpected(fmt::format("卸载失败: 工具不支持卸载: {}", name));
  auto guard = co_await lock_npm_prefix(std::string(kGlobalNpmPrefix));
  auto r = co_await manager.uninstall_dependency(name);
  if (!r) co_return std::unexpected(fmt::format("卸载失败: {}", r.error().message()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

Task dependency_list(Call& call) {
  auto manager = make_manager(call.ctx);
  json out = json::array();
  for (const auto& item : co_await manager.list_dependencies()) out.push_back(item_json(item));
  co_return out;
}

Task dependency_summary(Call& call) {
  auto manager = make_manager(call.ctx);
  auto s = co_await manager.summarize_dependencies();
  json out = json::object();
  out["total"] = s.total;
  out["installed"] = s.installed;
  out["missing"] = s.missing;
  co_return out;
}

Task dependency_check(Call& call) {
  auto manager = make_manager(call.ctx);
  auto item = co_await manager.get_dependency(call.args.string("name"));
  co_return item ? item_json(*item) : json(nullptr);
}

Task dependency_npm_query_version(Call& call) {
  auto manager = make_manager(call.ctx);
  auto item = co_await manager.get_dependency(call.args.string("name"));
  co_return item && item->version ? json(*item->version) : json(nullptr);
}

Task dependency_install(Call& call) { co_return co_await install_one(call.ctx, call.args.string("name")); }

Task dependency_npm_install(Call& call) { co_return co_await install_one(call.ctx, call.args.string("name")); }

Task dependency_install_all(Call& call) {
  auto manager = make_manager(call.ctx);
  auto progress = progress_events(call.ctx, "*");
  if (progress) progress("install", "安装缺失的依赖");
  // The global tree stays locked for the whole run: its npm installs come one after another.
  auto guard = co_await lock_npm_prefix(std::string(kGlobalNpmPrefix));
  auto failures = co_await manager.install_all();
  if (progress) progress(failures.empty() ? "done" : "failed", fmt::format("{} 项安装失败", failures.size()));
  co_return json(true);
}

Task dependency_uninstall(Call& call) {
  auto manager = make_manager(call.ctx);
  auto r = co_await uninstall_one(manager, call.args.string("name"));
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task dependency_npm_reinstall(Call& call) {
  const auto name = call.args.string("name");
  auto manager = make_manager(call.ctx);
  if (auto r = co_await uninstall_one(manager, name); !r) co_return std::unexpected(r.error());
  auto guard = co_await lock_npm_prefix(std::string(kGlobalNpmPrefix));
  auto r = co_await manager.install_dependency(name);
  if (!r) co_return std::unexpected(fmt::format("安装失败: {}", r.error().message()));
  co_return json(true);
}

}  // namespace brelm::desktop_client::commands::handlers
