/*
 * Locates the program's own Node.js and uv and builds search-path text that puts them first.
 * installed_locations derives the program folder from /proc/self/exe. Every other lookup builds on
 * runtime_resources_dir, whose failure (an unknown resource folder) is passed up as the error text
 * of each std::expected. Node falls back to the downloaded copy in private_node_dir, while uv
 * falls back to the home folders and then the inherited PATH. probe_version runs a tool and
 * extracts a version word from its output.
 */
#include <brelm_agent_core/dependencies/runtime_locations.hpp>

#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/node_install_record.hpp>
#include <brelm_agent_core/dependencies/path_env.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>

#include <array>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;

namespace {

// Passes runtime_resources_dir's error through unchanged; otherwise gives <resource
// dir>/resources/<rel>.
std::expected<fs::path, std::string> runtime_dir_for(const RuntimeLocations& at, const fs::path& rel) {
  auto resources = runtime_resources_dir(at);
  if (!resources) return std::unexpected(resources.error());
  return *resources / rel;
}

std::string sep() { return std::string(1, platform::kPathListSeparator); }

}  // namespace

// If the link cannot be read or is not absolute, every member stays empty and later lookups fail
// with runtime_resources_dir's error. private_node_dir is never filled here.
RuntimeLocations installed_locations() {
  RuntimeLocations at;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) {
    at.exe_dir = self.parent_path();
    at.resource_dir = at.exe_dir;
  }
  return at;
}

std::expected<fs::path, std::string> runtime_resources_dir(const RuntimeLocations& at) {
  if (at.resource_dir.empty()) return std::unexpected(std::string("获取资源目录失败: resource folder unknown"));
  return at.resource_dir / "resources";
}

std::expected<fs::path, std::string> node_runtime_dir(const RuntimeLocations& at, const platform::FileSystem& fs) {
  auto dir = runtime_dir_for(at, "node");
  // Returns early both on error and when the packaged folder exists, so a packaged runtime always
  // wins over a downloaded one.
  if (!dir || fs.exists(dir->string())) return dir;
  // No packaged runtime: the one the dependency manager downloaded, once it is there whole (no
  // installation still moving it into place).
  if (!at.private_node_dir.empty() && fs.exists((at.private_node_dir / "bin" / "node").string()) &&
      !node_install_unfinished(at.private_node_dir)) {
    return at.private_node_dir;
  }
  // With no usable fallback, the packaged path is still returned even though it does not exist, so
  // callers get a path rather than an error.
  return dir;
}

// Every folder is recorded in `places` even after uv is found, so the list always names all three
// folders and then "PATH".
std::expected<UvLookup, std::string> find_uv(const RuntimeLocations& at, const platform::Environment& env,
                                             const platform::FileSystem& fs) {
  auto packaged = runtime_dir_for(at, fs::path("uv") / "bin");
  if (!packaged) return std::unexpected(packaged.error());
  UvLookup out;
  out.runtime_dir = *packaged;
  std::vector<fs::path> folders{*packaged};
  const fs::path home = platform::home_dir(env);
  folders.push_back(home / ".local" / "bin");
  folders.push_back(home / ".cargo" / "bin");
  for (const auto& folder : folders) {
    out.places.push_back(folder.string());
    // Only the first folder holding uv is used. For example, with no packaged copy and only
    // /home/a/.cargo/bin/uv present, executable and runtime_dir both point into
    // /home/a/.cargo/bin.
    if (!out.executable && fs.is_file((folder / "uv").string())) {
      out.executable = folder / "uv";
      out.runtime_dir = folder;
    }
  }
  out.places.emplace_back("PATH");
  if (out.executable) return out;
  // Relative entries are skipped by the lookup: nothing is run from the working directory.
  if (auto found = platform::find_executable("uv", inherited_path(env))) out.executable = *found;
  return out;
}

std::string uv_not_found_text(const UvLookup& lookup) {
  std::string places;
  // Places are joined with the ideographic enumeration comma; an empty list leaves only the
  // prefix.
  for (const auto& p : lookup.places) places += (places.empty() ? "" : "、") + p;
  return "未找到 uv，已查找: " + places;
}

std::expected<std::string, std::string> runtime_dirs(const RuntimeLocations& at, const platform::Environment& env,
                                                     const platform::FileSystem& fs) {
  auto node = node_runtime_dir(at, fs);
  if (!node) return std::unexpected(node.error());
  auto uv = find_uv(at, env, fs);
  if (!uv) return std::unexpected(uv.error());
  // With both runtimes packaged, this gives "<res>/node/bin:<res>/uv/bin". A node fallback changes
  // the first part and a home uv changes the second.
  return (*node / "bin").string() + sep() + uv->runtime_dir.string();
}

std::expected<std::string, std::string> runtime_tool_path(const RuntimeLocations& at, std::string_view name,
                                                          const platform::FileSystem& fs) {
  auto node = node_runtime_dir(at, fs);
  if (!node) return std::unexpected(node.error());
  return (*node / "bin" / std::string(name)).string();
}

std::expected<std::string, std::string> path_with_runtime_dirs(const RuntimeLocations& at,
                                                               const platform::Environment& env,
                                                               const platform::FileSystem& fs) {
  auto dirs = runtime_dirs(at, env, fs);
  if (!dirs) return dirs;
  // PATH is read from `env` as it stands, not through inherited_path.
  return *dirs + sep() + env.get("PATH").value_or("");
}

// Each flag run gets up to 30 seconds. A successful run yields a value unless its trimmed output
// is empty, because first_version_word then falls back to the whole text. So "--version" is tried
// only when "-V" fails or prints nothing.
boost::asio::awaitable<std::optional<std::string>> probe_version(std::string exe, platform::Environment env) {
  ProbeContext ctx;
  ctx.env = std::move(env);
  ctx.probe_time_limit = std::chrono::seconds(30);
  static constexpr std::array<const char*, 2> kFlags{"-V", "--version"};
  for (const char* flag : kFlags) {
    auto probe = co_await run_probe(ctx, exe, probe_args(flag));
    if (!probe.success) continue;
    if (auto v = first_version_word(probe.text)) co_return v;
  }
  co_return std::nullopt;
}

}  // namespace brelm::brelm_agent_core::dependencies
