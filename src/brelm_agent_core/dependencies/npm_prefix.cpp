#include <brelm_agent_core/dependencies/npm_prefix.hpp>

#include <brelm_agent_core/dependencies/npm_tools.hpp>
#include <brelm_agent_core/dependencies/npm_tree.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <platform/file_system.hpp>
#include <platform/folders.hpp>
#include <platform/own_file.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>
#include <shared_types/package_manifest.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {


// Exactly what the prefix's manifest holds; written once, never rewritten.
constexpr std::string_view kPrefixManifest =
    "{\n  \"name\": \"brelm-agent-deps\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
    "  \"description\": \"Brelm Agent 本地依赖\"\n}";

using platform::path_present;
using platform::path_text;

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

bool valid_version_text(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '-' || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+' || c == '_';
  });
}

// A single exact version such as npm view prints it ("1.2.3", "2.0.0-beta.1").
bool is_exact_version(std::string_view v) { return parse_semver(v).has_value(); }

// The version the manifest of the package in `package_dir` states.
std::optional<std::string> read_version(const fs::path& package_dir) {
  auto manifest =
      shared_types::read_package_manifest(platform::real_file_system(), path_text(package_dir), platform::FileOrigin::Own);
  if (!manifest) return std::nullopt;
  return manifest->version;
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
    auto line = platform::trim(*it);
    if (!line.ends_with(".tgz")) continue;
    if (line.find('/') != std::string_view::npos || line.find('\\') != std::string_view::npos ||
        line.starts_with(".")) {
      return std::nullopt;
    }
    auto candidate = cache / std::string(line);
    if (path_present(candidate)) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

// An npm run that installed: exit 0 and no file it could not write (npm only warns of those).
bool installed_whole(const NpmRun& run) {
  return run.success() && agent_config::npm_unpack_failure(run.stderr_bytes).empty();
}

constexpr std::string_view kKeptPrefix = ".brelm-kept-";
// Inside a kept folder: the package's name as the installation was asked for it, written before
// the package folder moves in, so that a later run knows where the folder belongs.
constexpr std::string_view kKeptName = "name";
// The longest package name npm accepts.
constexpr std::uint64_t kMaxPackageNameBytes = 214;

bool no_link_below(const fs::path& prefix, const fs::path& dir);

// What an installation counts as whole: the package and everything it depends on (package_not_whole).
bool package_whole(const fs::path& prefix, const std::string& name) {
  return package_not_whole(prefix, name).empty() && no_link_below(prefix, prefix / "node_modules" / name);
}

// Replaces what is at `package_dir` with `kept` (a rename) and drops npm's record of the tree
// (which names the newer version now), so npm reads the folders next time.
std::error_code put_back(const fs::path& kept, const fs::path& package_dir) {
  std::error_code ec;
  fs::remove_all(package_dir, ec);
  fs::create_directories(package_dir.parent_path(), ec);
  fs::rename(kept, package_dir, ec);
  if (ec) return ec;
  std::error_code rm;
  fs::remove(package_dir.parent_path() / ".package-lock.json", rm);
  if (package_dir.parent_path().filename() != "node_modules") {
    fs::remove(package_dir.parent_path().parent_path() / ".package-lock.json", rm);
  }
  return {};
}

// The package name a kept folder records, when the folder is a real one (no link) with our record
// in it and the name is one npm accepts.
std::optional<std::string> kept_name(const fs::path& holder) {
  std::error_code ec;
  if (fs::symlink_status(holder, ec).type() != fs::file_type::directory) return std::nullopt;
  // npm takes no name longer than 214 bytes: a larger record is not ours.
  auto name = platform::read_file(holder / std::string(kKeptName), kMaxPackageNameBytes, platform::FileOrigin::Own);
  if (!name || !*name || !is_valid_npm_package_name(**name)) return std::nullopt;
  return std::move(**name);
}

// True when every folder from the prefix down to `dir` is a real folder or absent (no link).
bool no_link_below(const fs::path& prefix, const fs::path& dir) {
  fs::path at = prefix;
  for (const auto& part : dir.lexically_relative(prefix)) {
    at /= part;
    std::error_code ec;
    const auto type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::not_found) return true;
    if (type != fs::file_type::directory) return false;
  }
  return true;
}

// Kept folders an installation left when it was killed (SIGKILL, power loss) before it could drop
// or put back what it kept. The kept version comes back when the package folder is missing or not
// whole; a kept folder beside a whole package goes. Anything else under the name (a link, a folder
// without our record, a package whose place passes through a link) stays as it is. The caller
// holds the prefix's lock.
void settle_kept(const fs::path& prefix) {
  std::error_code ec;
  std::vector<fs::path> holders;
  for (fs::directory_iterator it(prefix, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kKeptPrefix)) holders.push_back(it->path());
  }
  std::ranges::sort(holders);
  const fs::path modules = prefix / "node_modules";
  for (const auto& holder : holders) {
    const auto name = kept_name(holder);
    if (!name) {
      SPDLOG_WARN("[Dependency] 保留目录不是本程序创建的，不处理: {}", path_text(holder));
      continue;
    }
    const fs::path kept = holder / "package";
    const auto kept_type = fs::symlink_status(kept, ec).type();
    if (kept_type == fs::file_type::not_found) {
      // Killed before the package folder moved in, or after it went back: nothing of the user's.
      fs::remove_all(holder, ec);
      continue;
    }
    const fs::path package_dir = modules / *name;
    if (kept_type != fs::file_type::directory || !no_link_below(prefix, package_dir)) {
      SPDLOG_WARN("[Dependency] 保留目录或安装位置不是普通目录(含链接)，不处理: {}", path_text(holder));
      continue;
    }
    if (package_whole(prefix, *name)) {
      SPDLOG_INFO("[Dependency] 删除被中断安装保留的旧版本(新版本完整): package={} dir={}", *name, path_text(holder));
      fs::remove_all(holder, ec);
      continue;
    }
    if (auto failed = put_back(kept, package_dir)) {
      SPDLOG_ERROR("[Dependency] 恢复旧版本失败: {} -> {}: {}", path_text(kept), path_text(package_dir), failed.message());
      continue;
    }
    fs::remove_all(holder, ec);
    SPDLOG_INFO("[Dependency] 已恢复被中断安装前的版本: package={} dir={}", *name, path_text(package_dir));
  }
}

}  // namespace

std::expected<PackageSpec, std::string> parse_package_spec(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("无效的 npm 包名: {}", platform::quote_for_error(text, 64, false))); };
  // The version starts at the first "@" after the name (a scoped name begins with one).
  const auto at = text.find('@', text.starts_with('@') ? 1 : 0);
  PackageSpec spec;
  spec.name = std::string(text.substr(0, at));
  if (!is_valid_npm_package_name(spec.name)) return bad();
  if (at != std::string_view::npos) {
    auto version = text.substr(at + 1);
    if (!valid_version_text(version)) return bad();
    spec.version = std::string(version);
  }
  return spec;
}

std::expected<bool, std::string> PrivateNpmPrefix::ensure_manifest() const {
  auto dir = o_.app_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path manifest = *dir / "package.json";
  std::error_code ec;
  // Whatever stands there (a link included, never followed) is left as it is; a new file is made
  // only where nothing is, without waiting.
  if (!fs::exists(fs::symlink_status(manifest, ec))) {
    // Whole or not at all: a manifest cut short would stop every npm run in the prefix.
    auto made = platform::replace_file(manifest, kPrefixManifest, {.only_new = true});
    if (!made && made.error().error_number != EEXIST) {
      return std::unexpected(fmt::format("创建 package.json 失败: {}", made.error().reason));
    }
  }
  if (o_.env_sync) {
    if (auto synced = o_.env_sync(); !synced) return std::unexpected(synced.error());
  }
  return true;
}

asio::awaitable<std::expected<PrivateNpmPrefix::Found, std::string>> PrivateNpmPrefix::find(
    const std::string& package, std::string_view begin_line, std::string_view sidecar_line) const {
  auto spec = parse_package_spec(package);
  if (!spec) co_return std::unexpected(spec.error());
  SPDLOG_INFO(fmt::runtime(begin_line), package);
  auto dir = o_.app_dir();
  if (!dir) co_return std::unexpected(dir.error());
  Found found{std::move(*spec), std::move(*dir), std::nullopt, std::nullopt};
  if (auto bin = o_.native_binary ? o_.native_binary(found.dir, found.spec.name) : std::nullopt) {
    SPDLOG_INFO(fmt::runtime(sidecar_line), found.spec.name, *bin);
    found.sidecar_version = co_await probe_version(*bin, o_.env);
    found.sidecar = std::move(*bin);
  }
  co_return found;
}

asio::awaitable<std::expected<NpmPackageResult, std::string>> PrivateNpmPrefix::check(std::string package) const {
  auto found = co_await find(package, "[Dependency] 开始检测依赖: {}", "[Dependency] 检测命中 sidecar: package={} bin={}");
  if (!found) co_return std::unexpected(found.error());
  if (found->sidecar) co_return NpmPackageResult{true, std::move(found->sidecar_version), *found->sidecar, true};
  const PackageSpec& spec = found->spec;
  const fs::path& dir = found->dir;
  // Never a tree half changed: a settle or a swap in progress ends first (they only rename).
  auto tree = co_await lock_npm_tree(dir.string());
  // A version an installation killed earlier had set aside comes back before anything reads the
  // tree; never while an installation of this process runs there (it settles them itself).
  if (auto idle = try_lock_npm_prefix(dir.string())) {
    settle_kept(dir);
    settle_staged_trees(dir);
  }

  const fs::path package_dir = dir / "node_modules" / spec.name;
  if (!path_present(package_dir)) {
    SPDLOG_INFO("[Dependency] 未安装(应用内): package={} dir={}", spec.name, path_text(package_dir));
    co_return NpmPackageResult{};
  }
  // A package that is not whole (its own or a dependency's package.json unreadable, a command
  // missing) does not run: it reads as not installed, so that it is installed again.
  if (auto why = package_not_whole(dir, spec.name); !why.empty()) {
    SPDLOG_WARN("[Dependency] 安装不完整(应用内): package={} {}", spec.name, why);
    co_return NpmPackageResult{};
  }
  NpmPackageResult r;
  r.installed = true;
  r.version = read_version(package_dir);
  const fs::path shim = dir / "node_modules" / ".bin" / std::string(shared_types::package_short_name(spec.name));
  if (path_present(shim)) r.bin_path = path_text(shim);
  co_return r;
}

asio::awaitable<std::expected<NpmRun, std::string>> PrivateNpmPrefix::run_npm_command(
    std::string npm_path, std::vector<std::string> args, std::string path_value, std::string label,
    std::chrono::seconds limit) const {
  SPDLOG_INFO("[Dependency] 执行 {}: bin={} args={} timeout={}s", label, npm_path, shared_types::mask_args(args),
              limit.count());
  const auto started = std::chrono::steady_clock::now();
  auto runner = NpmRunner::runtime_cli(o_.runtime, o_.env, platform::local_cache_dir(o_.env), std::move(npm_path),
                                       std::move(path_value), label);
  if (!runner) co_return std::unexpected(runner.error());
  auto out = co_await runner->run(std::move(args), limit);
  if (!out) co_return std::unexpected(npm_run_failure_text(label, limit, out.error()));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  SPDLOG_INFO("[Dependency] {} 完成: success={} code={} signal={} elapsed={}ms stdout_preview={} stderr_preview={}",
               label, out->success(), out->exit_code,
               out->signal, elapsed, preview(out->stdout_bytes),
               preview(out->stderr_bytes));
  co_return NpmRun{out->exit_code, std::move(out->stdout_bytes), std::move(out->stderr_bytes), out->stdout_dropped,
                   out->stderr_dropped};
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> PrivateNpmPrefix::latest_version(
    std::string package) const {
  auto spec = parse_package_spec(package);
  if (!spec) co_return std::unexpected(spec.error());
  auto registry = npm_registry_for_runs(o_.env, o_.store);
  if (!registry) co_return std::unexpected(registry.error());
  auto runner = NpmRunner::runtime_npm(o_.runtime, o_.env, std::move(*registry));
  if (!runner) co_return std::unexpected(runner.error());
  std::vector<std::string> args{"view", spec->text(), "version"};
  auto out = co_await runner->run(runner->with_registry(std::move(args)), o_.view_limit);
  if (!out) {
    if (out.error().timed_out()) {
      co_return std::unexpected(fmt::format("执行 npm view 失败: 超时({}s){}", o_.view_limit.count(),
                                            out.error().last_output_note()));
    }
    co_return std::unexpected(fmt::format("执行 npm view 失败: {}", out.error().detail));
  }
  if (!out->success()) co_return std::optional<std::string>();
  auto text = std::string(platform::trim(out->stdout_text()));
  if (text.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(text));
}

asio::awaitable<std::expected<InstallResult, std::string>> PrivateNpmPrefix::install_steps(
    std::string package, const NpmProgress& progress) const {
  auto report = [&](std::string_view stage, std::string_view message) {
    if (progress) progress(stage, message);
  };
  auto found =
      co_await find(package, "[Dependency] 开始安装依赖: {}", "[Dependency] 跳过安装(命中 sidecar): package={} bin={}");
  if (!found) co_return std::unexpected(found.error());
  if (found->sidecar) co_return InstallResult{true, std::move(found->sidecar_version), *found->sidecar, std::nullopt};
  const PackageSpec& spec = found->spec;
  const fs::path& dir = found->dir;

  auto chosen = npm_registry_for_runs(o_.env, o_.store);
  if (!chosen) co_return std::unexpected(chosen.error());
  const std::string registry = std::move(*chosen);
  const std::string app_dir = path_text(dir);
  SPDLOG_INFO("[Dependency] 安装目标: package={} app_dir={} registry={}", spec.text(), app_dir,
              shared_types::mask_url_credentials(registry));

  // One installation at a time per prefix: npm runs in one tree never interleave.
  auto guard = co_await lock_npm_prefix(dir.string(), progress);
  // What an earlier installation killed half-way left is finished or undone before this one looks.
  {
    auto tree = co_await lock_npm_tree(dir.string());
    settle_kept(dir);
    settle_staged_trees(dir);
  }

  if (auto made = ensure_manifest(); !made) co_return std::unexpected(made.error());
  auto before = co_await check(spec.name);
  if (!before) co_return std::unexpected(before.error());

  auto npm = runtime_tool_path(o_.runtime, "npm", platform::real_file_system());
  if (!npm) co_return std::unexpected(npm.error());
  auto path = path_with_runtime_dirs(o_.runtime, o_.env, platform::real_file_system());
  if (!path) co_return std::unexpected(path.error());
  const fs::path local = platform::local_cache_dir(o_.env);
  auto cache = npm_tarball_cache_dir(local);
  if (!cache) co_return std::unexpected(cache.error());

  // The version to install: the one asked for, else what the registry offers now, so an update
  // never reinstalls an older cached tarball.
  std::optional<std::string> target;
  if (spec.version && is_exact_version(*spec.version)) {
    target = spec.version;
  } else {
    report(std::string_view("resolve"), std::string_view("查询 npm registry 最新版本"));
    auto latest = co_await latest_version(spec.text());
    if (latest && *latest && is_exact_version(**latest)) {
      target = **latest;
    } else {
      SPDLOG_WARN("[Dependency] 无法从 registry 确定版本，使用本地缓存: package={}", spec.text());
    }
  }
  if (target && before->installed && before->version) {
    SPDLOG_INFO("[Dependency] 更新依赖: package={} {} -> {}", spec.name, *before->version, *target);
  }
  const std::string wanted = target ? spec.name + "@" + *target : spec.text();

  std::optional<fs::path> tarball;
  if (target) {
    if (auto exact = *cache / tarball_file_name(spec.name, *target); path_present(exact)) tarball = exact;
  } else {
    auto cached = find_cached_tarball(local, spec.name);
    if (!cached) co_return std::unexpected(cached.error());
    tarball = *cached;
  }

  if (tarball) {
    SPDLOG_INFO("[Dependency] 命中本地 npm 缓存: {}", path_text(*tarball));
  } else {
    SPDLOG_INFO("[Dependency] 未命中本地缓存，开始预下载: {}", wanted);
    SPDLOG_INFO("[Dependency] 预下载 npm 包到本地: {} -> {}", wanted, path_text(*cache));
    report("pack", fmt::format("下载 {}", wanted));
    std::vector<std::string> pack_args{"pack", wanted, "--pack-destination", cache->string(), "--registry", registry};
    auto packed = co_await run_npm_command(*npm, std::move(pack_args), *path, std::string("npm pack"), o_.pack_limit);
    if (!packed) co_return std::unexpected(packed.error());
    if (!packed->success()) {
      co_return std::unexpected(fmt::format(
          "npm pack 失败 (package={}, code={}): stdout='{}' stderr='{}'", wanted, packed->exit_code,
          shared_types::mask_text(platform::trim(packed->stdout_shown())),
          shared_types::mask_text(platform::trim(npm_error_lines(packed->stderr_shown())))));
    }
    tarball = packed_tarball(packed->stdout_bytes, *cache);
    if (!tarball && target) {
      if (auto exact = *cache / tarball_file_name(spec.name, *target); path_present(exact)) tarball = exact;
    }
    if (!tarball && !target) {
      auto cached = find_cached_tarball(local, spec.name);
      if (!cached) co_return std::unexpected(cached.error());
      tarball = *cached;
    }
    if (!tarball) {
      co_return std::unexpected(fmt::format("npm pack 成功但未找到本地 tarball (package={}, cache={})", wanted,
                                            path_text(*cache)));
    }
  }

  // npm works on a stage of the tree; the prefix changes only when the stage is whole.
  auto staged = StagedTree::stage(dir);
  if (!staged) co_return std::unexpected(staged.error());
  // A package asked for that reads as not installed is installed again, never taken as it is.
  staged->repair(spec.name);
  auto r = co_await install_from(spec, *staged, wanted, *tarball, *npm, *path, registry, target, report);
  if (!r || !r->success) {
    // An install script may have written through the stage's links into the tree in place; npm run
    // straight would not undo that either, but it is never left unsaid.
    if (auto changed = staged->keep_changed_packages(); !changed.empty()) {
      const std::string note =
          fmt::format("; 安装脚本改动了已安装的包，需重新安装: {}", fmt::join(changed, ", "));
      if (!r) {
        r = std::unexpected(r.error() + note);
      } else {
        r->error = r->error.value_or("安装失败") + note;
      }
    }
  }
  co_return r;
}

asio::awaitable<std::expected<InstallResult, std::string>> PrivateNpmPrefix::install_from(
    const PackageSpec& spec, StagedTree& staged, const std::string& wanted,
    const fs::path& tarball_path,
    const std::string& npm_path, const std::string& path_value, const std::string& registry,
    const std::optional<std::string>& target, const NpmProgress& report) const {
  report("install", fmt::format("安装 {}", wanted));
  std::vector<std::string> install_args{"install", tarball_path.string(), "--prefix", staged.path().string(),
                                        "--registry", registry};
  auto installed = co_await run_npm_command(npm_path, std::move(install_args), path_value,
                                            std::string("npm install(local tarball)"), o_.install_limit);
  if (!installed) co_return std::unexpected(installed.error());
  SPDLOG_INFO("[Dependency] npm install(本地tarball) 结束: package={} success={}", spec.name, installed_whole(*installed));
  // A run that could not write its files (a full disk) is not retried: another run could not write
  // them either, and the cause is the disk, not the tarball.
  if (!installed_whole(*installed) && agent_config::npm_unpack_failure(installed->stderr_bytes).empty()) {
    SPDLOG_WARN("[Dependency] 本地 tarball 安装失败，回退线上安装: package={}, tarball={}", spec.name,
                 path_text(tarball_path));
    report("fallback", fmt::format("本地安装包未能安装，从线上仓库安装 {}", wanted));
    // From the tree as it is, never from what the failed run left.
    if (auto again = staged.restage(); !again) co_return std::unexpected(again.error());
    staged.repair(spec.name);
    std::vector<std::string> remote_args{"install", wanted, "--prefix", staged.path().string(), "--registry",
                                         registry};
    auto remote = co_await run_npm_command(npm_path, std::move(remote_args), path_value,
                                           std::string("npm install(remote fallback)"), o_.install_limit);
    if (!remote) co_return std::unexpected(fmt::format("回退执行 npm install 失败: {}", remote.error()));
    installed = std::move(remote);
  }

  if (!installed_whole(*installed)) {
    // Files npm could not write: its own line says which and why.
    auto unpack = agent_config::npm_unpack_failure(installed->stderr_bytes);
    auto err = !unpack.empty() ? std::move(unpack) : shared_types::mask_text(npm_error_lines(installed->stderr_shown()));
    SPDLOG_ERROR("[Dependency] npm install 失败: package={} stderr={}", spec.name, err);
    SPDLOG_ERROR("[Dependency] 安装失败: package={} stderr={}", spec.name, err);
    co_return InstallResult{false, std::nullopt, std::nullopt, std::move(err)};
  }

  // npm said yes; the copy must now hold the package whole, in the version asked for.
  if (auto why = package_not_whole(staged.path(), spec.name); !why.empty()) {
    auto err = fmt::format("安装不完整: package={} {}", spec.name, why);
    SPDLOG_ERROR("[Dependency] {}", err);
    co_return InstallResult{false, std::nullopt, std::nullopt, std::move(err)};
  }
  const auto staged_version = read_version(staged.path() / "node_modules" / spec.name);
  if (target && staged_version != target) {
    auto err = fmt::format("安装后的版本与目标版本不一致: package={} installed={} expected={}", spec.name,
                           staged_version.value_or("无"), *target);
    SPDLOG_ERROR("[Dependency] {}", err);
    co_return InstallResult{false, std::nullopt, std::nullopt, std::move(err)};
  }
  std::expected<void, std::string> swapped;
  {
    auto tree = co_await lock_npm_tree(staged.prefix().string());
    swapped = staged.swap_in();
  }
  if (!swapped) {
    SPDLOG_ERROR("[Dependency] 安装失败: package={} {}", spec.name, swapped.error());
    co_return InstallResult{false, std::nullopt, std::nullopt, swapped.error()};
  }
  auto after = co_await check(spec.name);
  if (!after) co_return std::unexpected(after.error());
  SPDLOG_INFO("[Dependency] 安装成功: package={} version={} bin={}", spec.name, after->version,
               after->bin_path);
  report("done", fmt::format("{} 安装完成", spec.name));
  co_return InstallResult{true, after->version, after->bin_path, std::nullopt};
}

asio::awaitable<std::expected<InstallResult, std::string>> PrivateNpmPrefix::install(std::string package,
                                                                                    NpmProgress progress) const {
  auto r = co_await install_steps(std::move(package), progress);
  // The user hears the kind of failure in Chinese before npm's own text.
  if (!r) {
    r = std::unexpected(explain_npm_failure(r.error()));
  } else if (!r->success && r->error) {
    r->error = explain_npm_failure(*r->error);
  }
  // Every way an installation can end short of success says so.
  if (progress) {
    if (!r) {
      progress("failed", r.error());
    } else if (!r->success) {
      progress("failed", r->error.value_or("安装失败"));
    }
  }
  co_return r;
}

}  // namespace brelm::brelm_agent_core::dependencies
