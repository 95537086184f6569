// The dependency manager's commands. Each call makes its own manager and drops it when done;
// installations and removals through npm's global tree take that tree's lock.
#include <desktop_client/commands/npm_prefix.hpp>
#include <desktop_client/commands/package_handlers.hpp>

#include <brelm_agent_core/dependencies/manager.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace brelm::desktop_client::commands::handlers {

namespace deps = brelm_agent_core::dependencies;
using nlohmann::json;

namespace {

// Byte counts of the Node.js download for the page, at most about five a second (and the last).
deps::ProgressCallback download_events(const DependencySlice& ctx, std::string package) {
  shell::EventSink* sink = ctx.events;
  if (!sink) return {};
  struct Pace {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
  };
  auto pace = std::make_shared<Pace>();
  return [sink, pace, package = std::move(package)](const deps::DownloadProgress& p) {
    {
      std::lock_guard lock(pace->mu);
      const auto now = std::chrono::steady_clock::now();
      const bool last = p.total && p.received >= *p.total;
      if (!last && now - pace->last < std::chrono::milliseconds(200)) return;
      pace->last = now;
    }
    json payload{{"packageName", package}, {"stage", "download"}, {"message", "下载 Node.js"},
                 {"received", p.received}, {"total", p.total ? json(*p.total) : json(nullptr)}};
    sink->emit(std::string(kInstallProgressEvent), payload);
  };
}

deps::DependencyManager make_manager(const DependencySlice& ctx, deps::ProgressCallback download = {}) {
  auto env = ctx.environment();
  // A Node.js distribution mirror of the user's choice (same layout: v<version>/, SHASUMS256.txt).
  auto mirror = env.get("BRELM_NODE_MIRROR");
  auto options = deps::DependencyManagerOptions::for_user(std::move(env), nullptr);
  if (mirror && (mirror->starts_with("https://") || mirror->starts_with("http://"))) {
    while (mirror->ends_with('/')) mirror->pop_back();
    options.node.release.mirror = *mirror;
  }
  options.node.progress = std::move(download);
  return deps::DependencyManager(std::move(options));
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

boost::asio::awaitable<shell::CommandResult> install_one(const DependencySlice& ctx, std::string name) {
  auto manager = make_manager(ctx, name == "nodejs" ? download_events(ctx, name) : deps::ProgressCallback{});
  auto progress = progress_events(ctx.events, name);
  deps::NpmPrefixGuard guard;
  if (is_npm_item(name)) guard = co_await deps::lock_npm_prefix(std::string(deps::kGlobalNpmPrefix), progress);
  if (progress) progress("install", fmt::format("安装 {}", name));
  auto r = co_await manager.install_dependency(name);
  if (!r) {
    if (progress) progress("failed", r.error().message());
    co_return std::unexpected(fmt::format("安装失败: {}", r.error().message()));
  }
  // A downloaded Node.js is the runtime when none is packaged: later children must see it.
  if (name == "nodejs" && ctx.env_sync) {
    if (auto synced = ctx.env_sync(); !synced) SPDLOG_WARN("[EnvSync] 同步失败: {}", synced.error());
  }
  if (progress) progress("done", fmt::format("{} 安装完成", name));
  co_return json(true);
}

boost::asio::awaitable<std::expected<void, std::string>> uninstall_one(deps::DependencyManager& manager,
                                                                      const std::string& name) {
  if (!may_uninstall(name)) co_return std::unexpected(fmt::format("卸载失败: 工具不支持卸载: {}", platform::quote_for_error(name, 64, false)));
  auto guard = co_await deps::lock_npm_prefix(std::string(deps::kGlobalNpmPrefix));
  auto r = co_await manager.uninstall_dependency(name);
  if (!r) co_return std::unexpected(fmt::format("卸载失败: {}", r.error().message()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

Task dependency_list(DependencySlice ctx, Call&) {
  auto manager = make_manager(ctx);
  json out = json::array();
  for (const auto& item : co_await manager.list_dependencies()) out.push_back(item_json(item));
  co_return out;
}

Task dependency_summary(DependencySlice ctx, Call&) {
  auto manager = make_manager(ctx);
  auto s = co_await manager.summarize_dependencies();
  json out = json::object();
  out["total"] = s.total;
  out["installed"] = s.installed;
  out["missing"] = s.missing;
  co_return out;
}

Task dependency_check(DependencySlice ctx, Call& call) {
  auto manager = make_manager(ctx);
  auto item = co_await manager.get_dependency(call.args.string("name"));
  co_return item ? item_json(*item) : json(nullptr);
}

Task dependency_npm_query_version(DependencySlice ctx, Call& call) {
  auto manager = make_manager(ctx);
  auto item = co_await manager.get_dependency(call.args.string("name"));
  co_return item && item->version ? json(*item->version) : json(nullptr);
}

Task dependency_install(DependencySlice ctx, Call& call) { co_return co_await install_one(ctx, call.args.string("name")); }

Task dependency_npm_install(DependencySlice ctx, Call& call) { co_return co_await install_one(ctx, call.args.string("name")); }

Task dependency_install_all(DependencySlice ctx, Call&) {
  auto manager = make_manager(ctx);
  auto progress = progress_events(ctx.events, "*");
  if (progress) progress("install", "安装缺失的依赖");
  // The global tree stays locked for the whole run: its npm installs come one after another.
  auto guard = co_await deps::lock_npm_prefix(std::string(deps::kGlobalNpmPrefix));
  auto failures = co_await manager.install_all();
  if (progress) progress(failures.empty() ? "done" : "failed", fmt::format("{} 项安装失败", failures.size()));
  co_return json(true);
}

Task dependency_uninstall(DependencySlice ctx, Call& call) {
  auto manager = make_manager(ctx);
  auto r = co_await uninstall_one(manager, call.args.string("name"));
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

// Installs over the copy in place rather than removing it first: a reinstall that fails must
// not leave the user without the tool.
Task dependency_npm_reinstall(DependencySlice ctx, Call& call) { co_return co_await install_one(ctx, call.args.string("name")); }

}  // namespace brelm::desktop_client::commands::handlers
