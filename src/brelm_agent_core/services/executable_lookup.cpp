/*
 * Finds the paths of companion executables and privately installed npm programs. Each lookup
 * builds an ordered candidate list and takes the first one that exists on the given FileSystem, or
 * returns a "not found" message. The proxy and file-server lookups try companions first, under the
 * plain name and then the build-target name, before the application data's node_modules.
 * native_binary_path uses those results but drops any that is an npm .bin link.
 */
#include <brelm_agent_core/services/executable_lookup.hpp>

#include <brelm_agent_core/services/launch_plan.hpp>
#include <brelm_agent_core/services/process_helpers.hpp>
#include <platform/log_target.hpp>
#include <shared_types/package_manifest.hpp>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

namespace brelm::brelm_agent_core::services {

namespace fs = std::filesystem;

namespace {

// When both names miss, the error from the build-target name is returned, e.g. for "mcp-proxy"
// then "mcp-proxy-x86_64-unknown-linux-gnu".
std::expected<std::string, std::string> two_names(const dependencies::RuntimeLocations& at, std::string_view base,
                                                  const platform::FileSystem& fs) {
  auto first = resolve_sidecar_binary(at, base, fs);
  if (first) return first;
  return resolve_sidecar_binary(at, std::string(base) + std::string(kTargetSuffix), fs);
}

}  // namespace

// Order decides the winner; only the hit is logged. An empty list gives none.
std::optional<BinaryCandidate> first_existing_candidate(const std::vector<BinaryCandidate>& candidates,
                                                        std::string_view file_name, const platform::FileSystem& fs) {
  for (auto& c : candidates) {
    if (fs.exists(c.path.string())) {
      SPDLOG_LOGGER_INFO(log(), "[BinPath] {} 找到({}): {}", file_name, c.label, c.path.string());
      return c;
    }
  }
  return std::nullopt;
}

// An empty resource or exe folder skips its two candidates; with both empty the error is returned
// without any check.
std::expected<std::string, std::string> resolve_sidecar_binary(const dependencies::RuntimeLocations& at,
                                                               std::string_view file_name,
                                                               const platform::FileSystem& fs) {
  const std::string name(file_name);
  std::vector<BinaryCandidate> candidates;
  if (!at.resource_dir.empty()) {
    candidates.push_back({at.resource_dir / "binaries" / name, "resource/binaries"});
    candidates.push_back({at.resource_dir / name, "resource 平铺"});
  }
  if (!at.exe_dir.empty()) {
    candidates.push_back({at.exe_dir / name, "exe 同目录"});
    candidates.push_back({at.exe_dir / "binaries" / name, "exe/binaries"});
  }
  if (auto hit = first_existing_candidate(candidates, file_name, fs)) return hit->path.string();
  return std::unexpected(fmt::format("未找到 {} 可执行文件", file_name));
}

std::expected<std::string, std::string> app_npm_bin_path(const fs::path& app_data_dir, std::string_view bin_name,
                                                         std::string_view hint, const platform::FileSystem& fs) {
  // A single candidate, so the label in the log is always "本地".
  std::vector<BinaryCandidate> one{{app_data_dir / "node_modules" / ".bin" / std::string(bin_name), "本地"}};
  if (auto hit = first_existing_candidate(one, bin_name, fs)) return hit->path.string();
  return std::unexpected(fmt::format("未找到 {} 可执行文件，{}", bin_name, hint));
}

// No npm fallback: only the two companion names.
std::expected<std::string, std::string> lanproxy_binary_path(const dependencies::RuntimeLocations& at,
                                                             const platform::FileSystem& fs) {
  return two_names(at, "brelm-lanproxy", fs);
}

std::expected<std::string, std::string> mcp_proxy_binary_path(const dependencies::RuntimeLocations& at,
                                                              const fs::path& app_data_dir,
                                                              const platform::FileSystem& fs) {
  // A shipped companion is preferred over an npm install.
  if (auto hit = two_names(at, "mcp-proxy", fs)) return hit;
  return app_npm_bin_path(app_data_dir, "mcp-proxy", "请在「依赖」页面安装 MCP Proxy", fs);
}

std::expected<std::string, std::string> file_server_binary_path(const dependencies::RuntimeLocations& at,
                                                                const fs::path& app_data_dir,
                                                                const platform::FileSystem& fs) {
  if (auto hit = two_names(at, "brelm-file-server", fs)) return hit;
  auto package = app_data_dir / "node_modules" / "brelm-file-server";
  if (fs.exists(package.string())) {
    using shared_types::ManifestError;
    const auto file = (package / "package.json").string();
    auto manifest = shared_types::read_package_manifest(fs, package.string(), package_origin(package, app_data_dir));
    // An unreadable or non-JSON manifest is warned about and the .bin link is used. A NotObject
    // error falls through silently to the same fallback.
    if (!manifest && manifest.error().kind == ManifestError::Kind::NotJson) {
      SPDLOG_LOGGER_WARN(log(), "[Dependency] 解析 package.json 失败，回退 .bin 路径: {} ({})", file, manifest.error().message);
    } else if (!manifest && manifest.error().kind != ManifestError::Kind::NotObject) {
      SPDLOG_LOGGER_WARN(log(), "[Dependency] 读取 package.json 失败，回退 .bin 路径: {} ({})", file, manifest.error().message);
    } else if (manifest) {
      // The manifest's entry for this name is a path relative to the package, used only if that
      // file exists.
      if (auto rel = shared_types::package_entry(*manifest, "brelm-file-server")) {
        auto entry = package / *rel;
        if (fs.exists(entry.string())) return entry.string();
      }
    }
  }
  return app_npm_bin_path(app_data_dir, "brelm-file-server",
                          "未找到内置 brelm-file-server，请在「依赖」页面安装 Brelm File Server", fs);
}

// Only "mcp-proxy" is renamed; every other name is its own package name.
std::string npm_package_for_bin(std::string_view name) {
  return name == "mcp-proxy" ? std::string("mcp-stdio-proxy") : std::string(name);
}

std::optional<std::string> native_binary_path(const dependencies::RuntimeLocations& at, const fs::path& app_data_dir,
                                              std::string_view package, const platform::FileSystem& fs) {
  // A placeholder; both package branches below overwrite it.
  std::expected<std::string, std::string> found = std::unexpected(std::string());
  if (package == "mcp-stdio-proxy") {
    found = mcp_proxy_binary_path(at, app_data_dir, fs);
  } else if (package == "brelm-file-server") {
    found = file_server_binary_path(at, app_data_dir, fs);
  } else {
    return std::nullopt;
  }
  // A path through "/node_modules/.bin/" is rejected, so "/data/node_modules/.bin/mcp-proxy" gives
  // none, while a file-server package entry under node_modules/brelm-file-server is kept.
  if (!found || found->find("/node_modules/.bin/") != std::string::npos) return std::nullopt;
  return *found;
}

}  // namespace brelm::brelm_agent_core::services
