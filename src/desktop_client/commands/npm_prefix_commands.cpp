// The private npm prefix and the page's local package commands: dependency_local_env_init,
// dependency_local_check, dependency_local_install and dependency_local_check_latest. The prefix
// itself, and every npm run, is brelm_agent_core's (dependencies/npm_prefix.hpp, npm_run.hpp).
#include <desktop_client/commands/npm_prefix.hpp>

#include <brelm_agent_core/services/executable_lookup.hpp>
#include <desktop_client/commands/package_handlers.hpp>
#include <desktop_client/shell/store_readers.hpp>

namespace brelm::desktop_client::commands {

namespace asio = boost::asio;
namespace deps = brelm_agent_core::dependencies;
using nlohmann::json;

namespace {

// Absent values become JSON null rather than missing keys, so the page always receives every key.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json to_json(const deps::InstallResult& r) {
  json out = json::object();
  out["success"] = r.success;
  out["version"] = opt(r.version);
  out["binPath"] = opt(r.bin_path);
  out["error"] = opt(r.error);
  return out;
}

json to_json(const deps::NpmPackageResult& r) {
  json out = json::object();
  out["installed"] = r.installed;
  out["version"] = opt(r.version);
  out["binPath"] = opt(r.bin_path);
  // bundled is written as given; the installer-script check erases it from its own answer.
  out["bundled"] = r.bundled;
  return out;
}

// With no sink an empty NpmProgress is returned. Otherwise the callback keeps the raw sink
// pointer, which must outlive it, and its own copy of the package name, and each call emits one
// kInstallProgressEvent.
deps::NpmProgress progress_events(shell::EventSink* sink, std::string package) {
  if (!sink) return {};
  return [sink, package = std::move(package)](std::string_view stage, std::string_view message) {
    sink->emit(std::string(kInstallProgressEvent),
               json{{"packageName", package}, {"stage", stage}, {"message", message}});
  };
}

// A source that is empty means no store, so every key reads as absent rather than as an error; a
// source that fails passes its error on.
deps::StoreStringReader store_strings(const StoreSource& source) {
  return [&source](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    if (!source) return std::optional<std::string>();
    auto store = source();
    if (!store) return std::unexpected(store.error());
    return shell::get_store_string(**store, key);
  };
}

// A new PrivateNpmPrefix is built for each operation from the slice, so the context's current time
// limits and store are used each time. The store reader refers to ctx.store, so ctx must outlive
// the returned prefix; the coroutines below keep ctx as a parameter in their own frame.
deps::PrivateNpmPrefix private_npm_prefix(const PackageSlice& ctx) {
  deps::PrivatePrefixOptions o;
  o.runtime = ctx.runtime;
  o.env = ctx.environment();
  // The environment is copied into the lambda, so this part does not refer back to ctx.
  o.app_dir = [env = o.env] { return shell::private_app_data_dir(env); };
  o.native_binary = [runtime = ctx.runtime](const std::filesystem::path& app_dir, std::string_view package) {
    return brelm_agent_core::services::native_binary_path(runtime, app_dir, package);
  };
  o.store = store_strings(ctx.store);
  o.env_sync = ctx.env_sync;
  o.pack_limit = ctx.npm.pack_limit;
  o.install_limit = ctx.npm.install_limit;
  o.view_limit = ctx.npm.view_limit;
  return deps::PrivateNpmPrefix(std::move(o));
}

std::expected<bool, std::string> ensure_local_package_json(const PackageSlice& ctx) {
  return private_npm_prefix(ctx).ensure_manifest();
}

asio::awaitable<std::expected<deps::NpmPackageResult, std::string>> check_local_package(PackageSlice ctx,
                                                                                std::string package) {
  // The prefix is a local of this coroutine, so it stays alive across the co_await.
  const auto prefix = private_npm_prefix(ctx);
  co_return co_await prefix.check(std::move(package));
}

asio::awaitable<std::expected<deps::InstallResult, std::string>> install_local_package(PackageSlice ctx,
                                                                                std::string package,
                                                                                deps::NpmProgress progress) {
  const auto prefix = private_npm_prefix(ctx);
  co_return co_await prefix.install(std::move(package), std::move(progress));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> latest_package_version(
    PackageSlice ctx, std::string package) {
  const auto prefix = private_npm_prefix(ctx);
  co_return co_await prefix.latest_version(std::move(package));
}

asio::awaitable<std::expected<deps::NpmRun, std::string>> run_npm_command(PackageSlice ctx, std::string npm_path,
                                                                   std::vector<std::string> args,
                                                                   std::string path_value, std::string label,
                                                                   std::chrono::seconds limit) {
  const auto prefix = private_npm_prefix(ctx);
  co_return co_await prefix.run_npm_command(std::move(npm_path), std::move(args), std::move(path_value),
                                            std::move(label), limit);
}

// ---- the private packages for the MCP configuration ----

namespace {

// Gives the MCP configuration step check and install on the private prefix. It holds only a weak
// reference, so it never keeps the command context alive by itself.
class PrivatePrefixPackages final : public LocalPackages {
 public:
  explicit PrivatePrefixPackages(std::weak_ptr<const CommandContext> ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<std::expected<bool, std::string>> check(std::string package) override {
    // Locked per call: once the context is gone each call fails with an error. While the call
    // runs, the lock keeps the context alive across the co_await.
    auto ctx = ctx_.lock();
    if (!ctx) co_return std::unexpected(std::string("the program is closing"));
    auto r = co_await check_local_package(*ctx, std::move(package));
    if (!r) co_return std::unexpected(r.error());
    // Only the installed flag is passed on; the version and bin path are dropped.
    co_return r->installed;
  }
  asio::awaitable<std::expected<InstallOutcome, std::string>> install(std::string package) override {
    auto ctx = ctx_.lock();
    if (!ctx) co_return std::unexpected(std::string("the program is closing"));
    // package is copied, not moved, because progress_events also reads it and the order in which
    // arguments are evaluated is unspecified.
    auto r = co_await install_local_package(*ctx, package, progress_events(ctx->events, package));
    if (!r) co_return std::unexpected(r.error());
    // Version and bin path are dropped; the MCP step needs only success and the error text.
    co_return InstallOutcome{r->success, r->error};
  }

 private:
  std::weak_ptr<const CommandContext> ctx_;
};

}  // namespace

std::shared_ptr<LocalPackages> private_prefix_packages(std::shared_ptr<const CommandContext> ctx) {
  return std::make_shared<PrivatePrefixPackages>(std::move(ctx));
}

// ---- the commands ----

namespace handlers {

Task dependency_local_env_init(PackageSlice ctx, Call&) {
  // Any value ensure_manifest returns counts as success; only its error reaches the page.
  auto r = ensure_local_package_json(ctx);
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task dependency_local_check(PackageSlice ctx, Call& call) {
  auto r = co_await check_local_package(ctx, call.args.string("packageName"));
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

Task dependency_local_install(PackageSlice ctx, Call& call) {
  auto package = call.args.string("packageName");
  // The name is copied for the same reason as in install above: progress_events also needs it.
  auto r = co_await install_local_package(ctx, package, progress_events(ctx.events, package));
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

Task dependency_local_check_latest(PackageSlice ctx, Call& call) {
  auto r = co_await latest_package_version(ctx, call.args.string("packageName"));
  if (!r) co_return std::unexpected(r.error());
  // A package with no known latest version is answered as null.
  co_return opt(*r);
}

}  // namespace handlers

}  // namespace brelm::desktop_client::commands
