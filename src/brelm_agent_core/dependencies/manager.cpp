/*
 * Keeps one status row per catalogue item: the checker items first, then the fixed npm items. Each
 * row's status comes from running detect on its index. refresh starts one detect per index at once
 * and waits for all of them. Each detect writes its result through update_status or
 * update_status_and_version under mutex_, so snapshot always copies a whole list. The reads that
 * report statuses run detection first, and the install calls mark a row Installing, then Ok or
 * Error. npm_tools builds a fresh NpmToolManager on each call, so an npm that has just been
 * installed is found.
 */
#include <brelm_agent_core/dependencies/manager.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <platform/exec_lookup.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

namespace {

// One npm-backed catalogue entry: the package name, the name shown to the user, a description, and
// whether the item counts as required.
struct NpmItem {
  const char* name;
  const char* display;
  const char* description;
  bool required;
};
// The order is part of the indexing: the constructor appends these rows after the checker rows,
// and detect maps index checkers_.size()+k to kNpmItems[k].
constexpr NpmItem kNpmItems[] = {
    {"npm", "npm", "Node.js 包管理器", true},
    {"opencode", "OpenCode", "AI 编程助手", false},
    {"@anthropic-ai/claude-code", "Claude Code", "Claude AI 编程助手", false},
};

}  // namespace

DependencyManagerOptions DependencyManagerOptions::for_user(platform::Environment env,
                                                            std::shared_ptr<platform::BlockingPool> blocking) {
  DependencyManagerOptions o;
  // The probe takes a copy of env first; only after that is env moved into the npm options, so
  // detection and npm runs see the same environment.
  o.probe = ProbeContext::for_user(env);
  o.npm.env = std::move(env);
  o.blocking = std::move(blocking);
  return o;
}

// probe_ is built from options_.probe, which works because options_ is declared, and so
// initialised, before probe_; the checkers all share that one probe.
DependencyManager::DependencyManager(DependencyManagerOptions options)
    : options_(std::move(options)),
      probe_(std::make_shared<const ProbeContext>(options_.probe)),
      checkers_(catalogue_checkers(probe_)) {
  // The pool default is filled before the downloader default because the default HttpDownloader
  // needs the pool.
  if (!options_.blocking) options_.blocking = std::make_shared<platform::BlockingPool>(2);
  if (!options_.downloader) options_.downloader = std::make_shared<HttpDownloader>(options_.blocking);
  for (const auto& c : checkers_) {
    // Every row starts as Checking with no version; detection replaces that state.
    items_.push_back({c->name(), c->display_name(), c->description(), std::nullopt,
                      DependencyStatus::Kind::Checking, c->is_required()});
  }
  for (const auto& n : kNpmItems) {
    items_.push_back({n.name, n.display, n.description, std::nullopt, DependencyStatus::Kind::Checking,
                      n.required});
  }
}

std::vector<DependencyItem> DependencyManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Returns the first row with that exact name; its position is also detect's index, because items_
// mirrors the checkers followed by kNpmItems.
std::optional<std::size_t> DependencyManager::index_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].name == name) return i;
  }
  return std::nullopt;
}

// Changes every row with that name and keeps its version; an unknown name changes nothing.
void DependencyManager::update_status(std::string_view name, DependencyStatus status) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.name == name) item.status = std::move(status);
  }
}

void DependencyManager::update_status_and_version(std::string_view name, std::optional<std::string> version,
                                                  DependencyStatus status) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.name == name) {
      item.version = std::move(version);
      item.status = std::move(status);
    }
  }
}

// A node_path that is already set is kept. Otherwise, when PATH has no npm but an npm file sits
// beside the private node, node_path points at the private node. A failing exists check counts as
// absent.
NpmToolManager DependencyManager::npm_tools() const {
  NpmToolOptions opts = options_.npm;
  const auto path = opts.env.get("PATH");
  if (!opts.node_path && !platform::find_executable("npm", path ? std::string_view(*path) : std::string_view{})) {
    // Right after installing the private Node.js, its npm is the one there is.
    auto local = local_node_path(*probe_);
    if (std::error_code ec; std::filesystem::exists(local.parent_path() / "npm", ec)) opts.node_path = local;
  }
  return NpmToolManager(std::move(opts));
}

// Indexes below checkers_.size() run a checker; higher ones query npm. For example, with 9
// checkers, index 10 is kNpmItems[1], "opencode".
asio::awaitable<void> DependencyManager::detect(std::size_t index) {
  if (index < checkers_.size()) {
    const auto& checker = checkers_[index];
    if (checker->name() == "nodejs") {
      // An installation killed during its merge into the private install is finished first.
      auto finish = [target = local_node_dir(*probe_)] { return finish_interrupted_node_install(target); };
      co_await options_.blocking->run(std::move(finish));
    }
    // A failed check records Error and leaves the old version in place; a found tool records Ok
    // with its version; otherwise the row becomes Missing and its version is cleared.
    auto outcome = co_await checker->check();
    if (!outcome) {
      update_status(checker->name(), DependencyStatus::error(outcome.error().message()));
    } else if (outcome->found) {
      update_status_and_version(checker->name(), outcome->version, DependencyStatus::Kind::Ok);
    } else {
      update_status_and_version(checker->name(), std::nullopt, DependencyStatus::Kind::Missing);
    }
    co_return;
  }
  const std::string name = kNpmItems[index - checkers_.size()].name;
  auto status = co_await npm_tools().npm_tool_version(name);
  // npm that cannot run lists nothing: the package is not usable either way.
  if (status && status->installed) {
    update_status_and_version(name, status->version, DependencyStatus::Kind::Ok);
  } else {
    update_status_and_version(name, std::nullopt, DependencyStatus::Kind::Missing);
  }
}

// All detects are created deferred and started together by the parallel group. wait_for_all lets
// every detect end even if one throws, and only then is the first captured exception rethrown.
asio::awaitable<void> DependencyManager::refresh() {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, detect(0), asio::deferred));
  std::vector<Op> ops;
  const std::size_t n = checkers_.size() + std::size(kNpmItems);
  for (std::size_t i = 0; i < n; ++i) ops.push_back(asio::co_spawn(ex, detect(i), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// The index is found first, then only that item is detected, and the row is read under the lock
// after detection has ended.
asio::awaitable<std::optional<DependencyItem>> DependencyManager::get_dependency(std::string name) {
  auto i = index_of(name);
  if (!i) co_return std::nullopt;
  co_await detect(*i);
  std::lock_guard lock(mutex_);
  co_return items_[*i];
}

asio::awaitable<std::vector<DependencyItem>> DependencyManager::list_dependencies() {
  co_await refresh();
  co_return snapshot();
}

// Error, Checking and Installing rows count only in total.
asio::awaitable<DependencySummary> DependencyManager::summarize_dependencies() {
  co_await refresh();
  DependencySummary s;
  for (const auto& item : snapshot()) {
    ++s.total;
    if (item.status == DependencyStatus(DependencyStatus::Kind::Ok)) ++s.installed;
    if (item.status == DependencyStatus(DependencyStatus::Kind::Missing)) ++s.missing;
  }
  co_return s;
}

// Names are collected from one snapshot, then installed one at a time, so Node.js (a checker row,
// listed first) is installed before the npm packages. npm_tools can then find the private npm.
asio::awaitable<std::vector<std::pair<std::string, ToolInstallError>>> DependencyManager::install_all() {
  co_await refresh();
  std::vector<std::string> missing;
  for (const auto& item : snapshot()) {
    // Tools the manager has no way to install (Git, Docker, curl, ...) are only reported.
    if (item.status.kind() == DependencyStatus::Kind::Missing && can_install(item.name)) missing.push_back(item.name);
  }
  std::vector<std::pair<std::string, ToolInstallError>> failures;
  for (auto& name : missing) {
    auto r = co_await install_dependency(name);
    if (!r) {
      SPDLOG_WARN("Failed to install {}: {}", name, r.error().debug());
      failures.emplace_back(std::move(name), r.error());
    }
  }
  co_return failures;
}

bool can_install(std::string_view name) {
  return name == "nodejs" || std::find(std::begin(kNpmCatalogueItems), std::end(kNpmCatalogueItems), name) !=
                                 std::end(kNpmCatalogueItems);
}

// A Node.js failure is turned into InstallFailed with the message; an npm install error is passed
// back as it is. Both cases leave the row in Error.
asio::awaitable<std::expected<void, ToolInstallError>> DependencyManager::install_dependency(std::string name) {
  if (name == "nodejs") {
    update_status(name, DependencyStatus::Kind::Installing);
    auto r = co_await install_node(*probe_, *options_.downloader, *options_.blocking, options_.node);
    if (!r) {
      auto text = r.error().message();
      update_status(name, DependencyStatus::error(text));
      co_return std::unexpected(ToolInstallError::install_failed(std::move(text)));
    }
    update_status_and_version(name, r->version, DependencyStatus::Kind::Ok);
    co_return std::expected<void, ToolInstallError>{};
  }
  if (std::find(std::begin(kNpmCatalogueItems), std::end(kNpmCatalogueItems), name) !=
      std::end(kNpmCatalogueItems)) {
    update_status(name, DependencyStatus::Kind::Installing);
    auto r = co_await npm_tools().install_npm_tool(name);
    if (!r) {
      update_status(name, DependencyStatus::error(r.error().message()));
      co_return std::unexpected(r.error());
    }
    update_status_and_version(name, r->version, DependencyStatus::Kind::Ok);
    co_return std::expected<void, ToolInstallError>{};
  }
  co_return std::unexpected(ToolInstallError::tool_not_found(std::move(name)));
}

// No can_install check is made here: any name goes to npm uninstall, and on success only a row
// with that name is marked Missing.
asio::awaitable<std::expected<void, ToolInstallError>> DependencyManager::uninstall_dependency(
    std::string name) {
  auto r = co_await npm_tools().uninstall_npm_tool(name);
  if (!r) co_return std::unexpected(ToolInstallError::command_failed(r.error().message()));
  update_status(name, DependencyStatus::Kind::Missing);
  co_return std::expected<void, ToolInstallError>{};
}

}  // namespace brelm::brelm_agent_core::dependencies
