// The private npm prefix and the page's local package commands: dependency_local_env_init,
// dependency_local_check, dependency_local_install and dependency_local_check_latest.
#include <desktop_client/commands/npm_prefix.hpp>

#include <brelm_agent_core/dependencies/npm_registry.hpp>
#include <brelm_agent_core/dependencies/npm_run.hpp>
#include <brelm_agent_core/dependencies/npm_tools.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <brelm_agent_core/services/env_sync.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <desktop_client/commands/package_handlers.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/folders.hpp>
#include <platform/run_command.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace brelm::desktop_client::commands {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace deps = brelm_agent_core::dependencies;
namespace svc = brelm_agent_core::services;
using nlohmann::json;

namespace {

// Exactly what the prefix's manifest holds; written once, never rewritten.
constexpr std::string_view kPrefixManifest =
    "{\n  \"name\": \"brelm-agent-deps\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
    "  \"description\": \"Brelm Agent 本地依赖\"\n}";

std::string text_of(const fs::path& p) { return platform::decode_utf8_lossy(p.native()); }

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") + 1 - b);
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string some(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
std::string some_code(const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// The first lines of an output for the log: at most 8, a CR before each LF dropped, secrets masked.
std::string preview(std::string_view bytes) {
  const std::string text = platform::decode_utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size() && lines.size() < 8) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return shared_types::mask_text(fmt::format("{}", fmt::join(lines, " | ")));
}

// The part after the last "/": the command name npm links into .bin.
std::string short_name(std::string_view name) {
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool valid_version_text(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '-' || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+' || c == '_';
  });
}

// A single exact version such as npm view prints it ("1.2.3", "2.0.0-beta.1").
bool is_exact_version(std::string_view v) { return deps::parse_semver(v).has_value(); }

deps::StoreStringReader store_reader(const CommandContext& ctx) {
  return [&ctx](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    if (!ctx.store) return std::optional<std::string>();
    auto store = ctx.store();
    if (!store) return std::unexpected(store.error());
    return shell::get_store_string(**store, key);
  };
}

// The registry as configured; only an http(s) address without blanks or control characters is
// handed to npm (and to the log lines that name it).
std::string registry_for(const CommandContext& ctx, const platform::Environment& env) {
  std::string r = deps::resolve_npm_registry(env, store_reader(ctx));
  const bool plain = std::ranges::none_of(r, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if ((!r.starts_with("https://") && !r.starts_with("http://")) || !plain) {
    SPDLOG_WARN("[Dependency] npm registry 不是 http(s) 地址，改用默认: {}", platform::escape_for_log(r));
    r = std::string(deps::kBuiltinNpmRegistry);
  }
  return r;
}

std::optional<std::string> read_version(const fs::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The tarball `npm pack` named on its output (the last line ending in ".tgz"), when it is a
// plain file name in the cache folder.
std::optional<fs::path> packed_tarball(std::string_view out, const fs::path& cache) {
  const std::string text = platform::decode_utf8_lossy(out);
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    lines.push_back(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = trim(*it);
    if (!line.ends_with(".tgz")) continue;
    if (line.find('/') != std::string_view::npos || line.find('\\') != std::string_view::npos ||
        line.starts_with(".")) {
      return std::nullopt;
    }
    auto candidate = cache / std::string(line);
    if (present(candidate)) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// ---- records, names, events, locks ----

json to_json(const InstallResult& r) {
  json out = json::object();
  out["success"] = r.success;
  out["version"] = opt(r.version);
  out["binPath"] = opt(r.bin_path);
  out["error"] = opt(r.error);
  return out;
}

json to_json(const NpmPackageResult& r) {
  json out = json::object();
  out["installed"] = r.installed;
  out["version"] = opt(r.version);
  out["binPath"] = opt(r.bin_path);
  out["bundled"] = r.bundled;
  return out;
}

std::expected<PackageSpec, std::string> parse_package_spec(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("无效的 npm 包名: {}", text)); };
  // The version starts at the first "@" after the name (a scoped name begins with one).
  const auto at = text.find('@', text.starts_with('@') ? 1 : 0);
  PackageSpec spec;
  spec.name = std::string(text.substr(0, at));
  if (!deps::is_valid_npm_package_name(spec.name)) return bad();
  if (at != std::string_view::npos) {
    auto version = text.substr(at + 1);
    if (!valid_version_text(version)) return bad();
    spec.version = std::string(version);
  }
  return spec;
}

InstallProgress progress_events(const CommandContext& ctx, std::string package) {
  shell::EventSink* sink = ctx.events;
  if (!sink) return {};
  return [sink, package = std::move(package)](std::string_view stage, std::string_view message) {
    sink->emit(std::string(kInstallProgressEvent),
               json{{"packageName", package}, {"stage", stage}, {"message", message}});
  };
}

namespace {

std::shared_ptr<platform::AsyncMutex> prefix_slot(const std::string& prefix) {
  using Slot = platform::AsyncMutex;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Slot>> locks;
  std::lock_guard lock(mu);
  auto& s = locks[prefix];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

}  // namespace

asio::awaitable<PrefixGuard> lock_npm_prefix(std::string prefix) {
  auto slot = prefix_slot(prefix);
  co_return co_await slot->lock();
}

asio::awaitable<PrefixGuard> lock_npm_prefix(std::string prefix, const InstallProgress& progress) {
  auto slot = prefix_slot(prefix);
  if (auto now = slot->try_lock()) co_return now;
  if (progress) progress("waiting", "等待其他 npm 安装结束");
  co_return co_await slot->lock();
}

// ---- the prefix ----

std::expected<bool, std::string> ensure_local_package_json(const CommandContext& ctx) {
  auto dir = shell::app_data_dir(ctx.environment());
  if (!dir) return std::unexpected(dir.error());
  const fs::path manifest = *dir / "package.json";
  std::error_code ec;
  if (!fs::exists(manifest, ec)) {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out << kPrefixManifest;
    out.close();
    if (!out) return std::unexpected(fmt::format("创建 package.json 失败: {}", std::strerror(errno)));
  }
  if (ctx.env_sync) {
    if (auto synced = ctx.env_sync(); !synced) return std::unexpected(synced.error());
  }
  return true;
}

asio::awaitable<std::expected<NpmPackageResult, std::string>> check_local_package(const CommandContext& ctx,
                                                                                std::string package) {
  auto spec = parse_package_spec(package);
  if (!spec) co_return std::unexpected(spec.error());
  SPDLOG_INFO("[Dependency] 开始检测依赖: {}", package);
  const auto env = ctx.environment();
  auto dir = shell::app_data_dir(env);
  if (!dir) co_return std::unexpected(dir.error());

  if (auto bin = svc::native_binary_path(ctx.runtime, *dir, spec->name)) {
    SPDLOG_INFO("[Dependency] 检测命中 sidecar: package={} bin={}", spec->name, *bin);
    auto version = co_await svc::probe_version(*bin, env);
    co_return NpmPackageResult{true, std::move(version), *bin, true};
  }

  const fs::path package_dir = *dir / "node_modules" / spec->name;
  if (!present(package_dir)) {
    SPDLOG_INFO("[Dependency] 未安装(应用内): package={} dir={}", spec->name, text_of(package_dir));
    co_return NpmPackageResult{};
  }
  NpmPackageResult r;
  r.installed = true;
  r.version = read_version(package_dir / "package.json");
  const fs::path shim = *dir / "node_modules" / ".bin" / short_name(spec->name);
  if (present(shim)) r.bin_path = text_of(shim);
  co_return r;
}

asio::awaitable<std::expected<NpmRun, std::string>> run_npm_command(const CommandContext& ctx, std::string npm_path,
                                                                   std::vector<std::string> args,
                                                                   std::string path_value, std::string label,
                                                                   std::chrono::seconds limit) {
  SPDLOG_INFO("[Dependency] 执行 {}: bin={} args={} timeout={}s", label, npm_path, shared_types::mask_args(args),
              limit.count());
  const auto started = std::chrono::steady_clock::now();
  const auto env = ctx.environment();
  const fs::path local = platform::local_cache_dir(env);
  const fs::path cache = local / "npm-cache";
  const fs::path logs = local / "logs" / "npm";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) co_return std::unexpected(fmt::format("创建 npm cache 目录失败: {}", ec.message()));
  fs::create_directories(logs, ec);
  if (ec) co_return std::unexpected(fmt::format("创建 npm 日志目录失败: {}", ec.message()));

  auto node = svc::runtime_tool_path(ctx.runtime, "node", platform::real_file_system());
  if (!node) co_return std::unexpected(node.error());
  auto node_dir = svc::node_runtime_dir(ctx.runtime, platform::real_file_system());
  if (!node_dir) co_return std::unexpected(node_dir.error());

  platform::CommandSpec spec;
  const fs::path cli = *node_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  if (present(cli)) {
    SPDLOG_INFO("[Dependency] {} 使用 node+npm-cli 执行: node={} npm_cli={}", label, *node, text_of(cli));
    spec.program = *node;
    spec.args.push_back(cli.string());
  } else {
    SPDLOG_WARN("[Dependency] {} 未找到 npm-cli.js，回退直接执行 npm: {}", label, npm_path);
    spec.program = npm_path;
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = env.vars();
  spec.env["PATH"] = path_value;
  spec.env["NPM_CONFIG_CACHE"] = cache.string();
  spec.env["NPM_CONFIG_LOGS_DIR"] = logs.string();
  spec.env["SCARF_ANALYTICS"] = "false";
  spec.env["npm_config_scarf_analytics"] = "false";
  spec.env["SCARF_NO_ANALYTICS"] = "true";
  spec.env["npm_config_fund"] = "false";
  spec.env["npm_config_audit"] = "false";
  spec.time_limit = limit;

  auto out = co_await deps::run_npm(std::move(spec));
  if (!out) {
    using K = platform::RunCommandError::Kind;
    switch (out.error().kind) {
      case K::SpawnFailed: co_return std::unexpected(fmt::format("{} 启动失败: {}", label, out.error().detail));
      case K::TimedOut: co_return std::unexpected(deps::npm_timeout_message(label, limit, out.error()));
      case K::WaitFailed: co_return std::unexpected(fmt::format("{} 执行失败: {}", label, out.error().detail));
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  SPDLOG_INFO("[Dependency] {} 完成: success={} code={} signal={} elapsed={}ms stdout_preview={} stderr_preview={}",
               label, out->success(), some_code(out->exit_code),
               out->signal ? fmt::format("Some({})", *out->signal) : "None", elapsed, preview(out->stdout_bytes),
               preview(out->stderr_bytes));
  co_return NpmRun{out->exit_code, std::move(out->stdout_bytes), std::move(out->stderr_bytes)};
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> latest_package_version(
    const CommandContext& ctx, std::string package) {
  auto spec = parse_package_spec(package);
  if (!spec) co_return std::unexpected(spec.error());
  const auto env = ctx.environment();
  const std::string registry = registry_for(ctx, env);
  auto npm = svc::runtime_tool_path(ctx.runtime, "npm", platform::real_file_system());
  if (!npm) co_return std::unexpected(npm.error());
  auto path = svc::path_with_runtime_dirs(ctx.runtime, env, platform::real_file_system());
  if (!path) co_return std::unexpected(path.error());

  platform::CommandSpec run;
  run.program = *npm;
  run.args = {"view", spec->text(), "version", "--registry", registry};
  run.env = env.vars();
  run.env["PATH"] = *path;
  run.time_limit = ctx.npm_view_limit;
  auto out = co_await deps::run_npm(std::move(run));
  if (!out) {
    if (out.error().timed_out()) {
      co_return std::unexpected(fmt::format("执行 npm view 失败: 超时({}s){}", ctx.npm_view_limit.count(),
                                            out.error().last_output_note()));
    }
    co_return std::unexpected(fmt::format("执行 npm view 失败: {}", out.error().detail));
  }
  if (!out->success()) co_return std::optional<std::string>();
  auto text = std::string(trim(out->stdout_text()));
  if (text.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(text));
}

namespace {

asio::awaitable<std::expected<InstallResult, std::string>> install_local_package_steps(const CommandContext& ctx,
                                                                                      std::string package,
                                                                                      const InstallProgress& progress) {
  auto report = [&](std::string_view stage, std::string_view message) {
    if (progress) progress(stage, message);
  };
  auto spec = parse_package_spec(package);
  if (!spec) co_return std::unexpected(spec.error());
  SPDLOG_INFO("[Dependency] 开始安装依赖: {}", package);
  const auto env = ctx.environment();
  auto dir = shell::app_data_dir(env);
  if (!dir) co_return std::unexpected(dir.error());

  if (auto bin = svc::native_binary_path(ctx.runtime, *dir, spec->name)) {
    SPDLOG_INFO("[Dependency] 跳过安装(命中 sidecar): package={} bin={}", spec->name, *bin);
    auto version = co_await svc::probe_version(*bin, env);
    co_return InstallResult{true, std::move(version), *bin, std::nullopt};
  }

  const std::string registry = registry_for(ctx, env);
  const std::string app_dir = text_of(*dir);
  SPDLOG_INFO("[Dependency] 安装目标: package={} app_dir={} registry={}", spec->text(), app_dir, registry);

  // One installation at a time per prefix: npm runs in one tree never interleave.
  auto guard = co_await lock_npm_prefix(dir->string(), progress);

  if (auto made = ensure_local_package_json(ctx); !made) co_return std::unexpected(made.error());
  auto before = co_await check_local_package(ctx, spec->name);
  if (!before) co_return std::unexpected(before.error());

  auto npm = svc::runtime_tool_path(ctx.runtime, "npm", platform::real_file_system());
  if (!npm) co_return std::unexpected(npm.error());
  auto path = svc::path_with_runtime_dirs(ctx.runtime, env, platform::real_file_system());
  if (!path) co_return std::unexpected(path.error());
  const fs::path local = platform::local_cache_dir(env);
  auto cache = deps::npm_tarball_cache_dir(local);
  if (!cache) co_return std::unexpected(cache.error());

  // The version to install: the one asked for, else what the registry offers now, so an update
  // never reinstalls an older cached tarball.
  std::optional<std::string> target;
  if (spec->version && is_exact_version(*spec->version)) {
    target = spec->version;
  } else {
    report(std::string_view("resolve"), std::string_view("查询 npm registry 最新版本"));
    auto latest = co_await latest_package_version(ctx, spec->text());
    if (latest && *latest && is_exact_version(**latest)) {
      target = **latest;
    } else {
      SPDLOG_WARN("[Dependency] 无法从 registry 确定版本，使用本地缓存: package={}", spec->text());
    }
  }
  if (target && before->installed && before->version) {
    SPDLOG_INFO("[Dependency] 更新依赖: package={} {} -> {}", spec->name, *before->version, *target);
  }
  const std::string wanted = target ? spec->name + "@" + *target : spec->text();

  std::optional<fs::path> tarball;
  if (target) {
    if (auto exact = *cache / deps::tarball_file_name(spec->name, *target); present(exact)) tarball = exact;
  } else {
    auto cached = deps::find_cached_tarball(local, spec->name);
    if (!cached) co_return std::unexpected(cached.error());
    tarball = *cached;
  }

  if (tarball) {
    SPDLOG_INFO("[Dependency] 命中本地 npm 缓存: {}", text_of(*tarball));
  } else {
    SPDLOG_INFO("[Dependency] 未命中本地缓存，开始预下载: {}", wanted);
    SPDLOG_INFO("[Dependency] 预下载 npm 包到本地: {} -> {}", wanted, text_of(*cache));
    report("pack", fmt::format("下载 {}", wanted));
    std::vector<std::string> pack_args{"pack", wanted, "--pack-destination", cache->string(), "--registry", registry};
    auto packed = co_await run_npm_command(ctx, *npm, std::move(pack_args), *path, std::string("npm pack"),
                                           ctx.npm_pack_limit);
    if (!packed) co_return std::unexpected(packed.error());
    if (!packed->success()) {
      co_return std::unexpected(fmt::format(
          "npm pack 失败 (package={}, code={}): stdout='{}' stderr='{}'", wanted, some_code(packed->exit_code),
          shared_types::mask_text(trim(platform::decode_utf8_lossy(packed->stdout_bytes))),
          shared_types::mask_text(trim(platform::decode_utf8_lossy(packed->stderr_bytes)))));
    }
    tarball = packed_tarball(packed->stdout_bytes, *cache);
    if (!tarball && target) {
      if (auto exact = *cache / deps::tarball_file_name(spec->name, *target); present(exact)) tarball = exact;
    }
    if (!tarball && !target) {
      auto cached = deps::find_cached_tarball(local, spec->name);
      if (!cached) co_return std::unexpected(cached.error());
      tarball = *cached;
    }
    if (!tarball) {
      co_return std::unexpected(fmt::format("npm pack 成功但未找到本地 tarball (package={}, cache={})", wanted,
                                            text_of(*cache)));
    }
  }

  report("install", fmt::format("安装 {}", wanted));
  std::vector<std::string> install_args{"install", tarball->string(), "--prefix", dir->string(), "--registry",
                                        registry};
  auto installed = co_await run_npm_command(ctx, *npm, std::move(install_args), *path,
                                            std::string("npm install(local tarball)"), ctx.npm_install_limit);
  if (!installed) co_return std::unexpected(installed.error());
  SPDLOG_INFO("[Dependency] npm install(本地tarball) 结束: package={} success={}", spec->name, installed->success());
  if (!installed->success()) {
    SPDLOG_WARN("[Dependency] 本地 tarball 安装失败，回退线上安装: package={}, tarball={}", spec->name,
                 text_of(*tarball));
    report("fallback", fmt::format("本地安装包未能安装，从线上仓库安装 {}", wanted));
    std::vector<std::string> remote_args{"install", wanted, "--prefix", dir->string(), "--registry", registry};
    auto remote = co_await run_npm_command(ctx, *npm, std::move(remote_args), *path,
                                           std::string("npm install(remote fallback)"), ctx.npm_install_limit);
    if (!remote) co_return std::unexpected(fmt::format("回退执行 npm install 失败: {}", remote.error()));
    installed = std::move(remote);
  }

  if (!installed->success()) {
    auto err = shared_types::mask_text(platform::decode_utf8_lossy(installed->stderr_bytes));
    SPDLOG_ERROR("[Dependency] npm install 失败: package={} stderr={}", spec->name, err);
    SPDLOG_ERROR("[Dependency] 安装失败: package={} stderr={}", spec->name, err);
    co_return InstallResult{false, std::nullopt, std::nullopt, std::move(err)};
  }

  auto after = co_await check_local_package(ctx, spec->name);
  if (!after) co_return std::unexpected(after.error());
  // npm said yes; the tree must now hold the version asked for.
  if (target && after->version != target) {
    auto err = fmt::format("安装后的版本与目标版本不一致: package={} installed={} expected={}", spec->name,
                           after->version.value_or("无"), *target);
    SPDLOG_ERROR("[Dependency] {}", err);
    co_return InstallResult{false, std::nullopt, std::nullopt, std::move(err)};
  }
  SPDLOG_INFO("[Dependency] 安装成功: package={} version={} bin={}", spec->name, some(after->version),
               some(after->bin_path));
  report("done", fmt::format("{} 安装完成", spec->name));
  co_return InstallResult{true, after->version, after->bin_path, std::nullopt};
}

}  // namespace

asio::awaitable<std::expected<InstallResult, std::string>> install_local_package(const CommandContext& ctx,
                                                                                std::string package,
                                                                                InstallProgress progress) {
  auto r = co_await install_local_package_steps(ctx, std::move(package), progress);
  // The page hears the kind of failure in Chinese before npm's own text.
  if (!r) {
    r = std::unexpected(deps::explain_npm_failure(r.error()));
  } else if (!r->success && r->error) {
    r->error = deps::explain_npm_failure(*r->error);
  }
  // Every way an installation can end short of success tells the page so.
  if (progress) {
    if (!r) {
      progress("failed", r.error());
    } else if (!r->success) {
      progress("failed", r->error.value_or("安装失败"));
    }
  }
  co_return r;
}

// ---- the private packages for the MCP configuration ----

namespace {

class PrivatePrefixPackages final : public LocalPackages {
 public:
  explicit PrivatePrefixPackages(std::weak_ptr<const CommandContext> ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<std::expected<bool, std::string>> check(std::string package) override {
    auto ctx = ctx_.lock();
    if (!ctx) co_return std::unexpected(std::string("the program is closing"));
    auto r = co_await check_local_package(*ctx, std::move(package));
    if (!r) co_return std::unexpected(r.error());
    co_return r->installed;
  }
  asio::awaitable<std::expected<InstallOutcome, std::string>> install(std::string package) override {
    auto ctx = ctx_.lock();
    if (!ctx) co_return std::unexpected(std::string("the program is closing"));
    auto r = co_await install_local_package(*ctx, package, progress_events(*ctx, package));
    if (!r) co_return std::unexpected(r.error());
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

Task dependency_local_env_init(Call& call) {
  auto r = ensure_local_package_json(call.ctx);
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task dependency_local_check(Call& call) {
  auto r = co_await check_local_package(call.ctx, call.args.string("packageName"));
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

Task dependency_local_install(Call& call) {
  auto package = call.args.string("packageName");
  auto r = co_await install_local_package(call.ctx, package, progress_events(call.ctx, package));
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

Task dependency_local_check_latest(Call& call) {
  auto r = co_await latest_package_version(call.ctx, call.args.string("packageName"));
  if (!r) co_return std::unexpected(r.error());
  co_return opt(*r);
}

}  // namespace handlers

}  // namespace brelm::desktop_client::commands
