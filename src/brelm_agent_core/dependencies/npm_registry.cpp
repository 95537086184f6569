/*
 * Picks the npm registry and handles the tarball cache that `npm pack` fills. resolve_npm_registry
 * tries the environment, then the store keys in order, then the built-in mirror, and logs each
 * choice with its credentials masked. tarball_file_name and find_cached_tarball both build on
 * tarball_prefix, so a lookup matches exactly the names the cache gets. find_cached_tarball keeps
 * the highest release version among the matching files.
 */
#include <brelm_agent_core/dependencies/npm_registry.hpp>

#include <brelm_agent_core/dependencies/version.hpp>

#include <fmt/format.h>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <spdlog/spdlog.h>

#include <system_error>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;

namespace {

// Drops any leading '@', turns every '/' into '-' and appends '-'. For example, "@scope/tool"
// becomes "scope-tool-". Naming and lookup share this, so the two cannot drift apart.
std::string tarball_prefix(std::string_view package) {
  while (package.starts_with('@')) package.remove_prefix(1);
  std::string out(package);
  for (auto& c : out) {
    if (c == '/') c = '-';
  }
  out += '-';
  return out;
}

}  // namespace

std::string resolve_npm_registry(const platform::Environment& env, const StoreStringReader& store) {
  // The environment wins over the store. A variable that is set but blank falls through to the
  // store.
  if (auto v = env.get(kNpmRegistryVar)) {
    auto t = platform::trim(*v);
    if (!t.empty()) {
      SPDLOG_INFO("[Dependency] 使用 npm registry(ENV): {}", shared_types::mask_url_credentials(platform::escape_for_log(t)));
      return std::string(t);
    }
  }
  // An empty reader skips every key and goes to the default. A failed read is only logged and
  // skipped, never returned, so this never fails.
  for (std::string_view key : {kSetupNpmRegistryKey, kDependencyNpmRegistryKey}) {
    if (!store) break;
    auto v = store(key);
    if (!v) {
      SPDLOG_DEBUG("[Dependency] 读取 npm registry 配置失败 key={}: {}", key, v.error());
      continue;
    }
    if (!*v) continue;
    auto t = platform::trim(**v);
    if (t.empty()) continue;
    SPDLOG_INFO("[Dependency] 使用 npm registry(Store:{}): {}", key,
                shared_types::mask_url_credentials(platform::escape_for_log(t)));
    return std::string(t);
  }
  SPDLOG_INFO("[Dependency] 使用默认 npm registry: {}", kBuiltinNpmRegistry);
  return std::string(kBuiltinNpmRegistry);
}

std::string tarball_file_name(std::string_view package, std::string_view version) {
  return fmt::format("{}{}.tgz", tarball_prefix(package), version);
}

std::expected<fs::path, std::string> npm_tarball_cache_dir(const fs::path& local_cache_base) {
  const fs::path dir = local_cache_base / "npm-tarballs";
  std::error_code ec;
  // create_directories leaves ec clear when the folder already exists, so an existing cache is not
  // an error.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建 npm 缓存目录失败: {}", ec.message()));
  return dir;
}

std::expected<std::optional<fs::path>, std::string> find_cached_tarball(const fs::path& local_cache_base,
                                                                        std::string_view package) {
  auto dir = npm_tarball_cache_dir(local_cache_base);
  if (!dir) return std::unexpected(dir.error());
  const std::string prefix = tarball_prefix(package);
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(fmt::format("读取 npm 缓存目录失败 {}: {}", dir->string(), ec.message()));

  std::optional<fs::path> best;
  std::optional<ReleaseVersion> best_version;
  // Advancing with increment(ec) ends the loop on an entry error with ec set. The check after the
  // loop turns that into an error text.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".tgz")) continue;
    // The rest must be exactly a version: "tool-extra-1.0.0.tgz" is another package.
    auto version = parse_semver(
        std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4));
    if (!version) continue;
    // Folders and entries whose status cannot be read are passed over.
    if (std::error_code fe; !it->is_regular_file(fe)) continue;
    // Only a strictly higher version replaces the best, so among equal versions the first entry
    // seen stays.
    if (!best_version || compare_release(*version, *best_version) > 0) {
      best_version = std::move(version);
      best = it->path();
    }
  }
  if (ec) return std::unexpected(fmt::format("读取 npm 缓存目录项失败: {}", ec.message()));
  return best;
}

}  // namespace brelm::brelm_agent_core::dependencies
