/*
 * Plans how a service command is started: a JavaScript entry becomes the resolved node plus the
 * script, and anything else is passed through unchanged. plan_direct_launch tries its steps in a
 * fixed order and takes the first that gives a plan: a script named directly, an npm bin file, the
 * mcp-proxy native build, a package looked up by name, then a package's "bin" entry in known
 * node_modules folders. If every step misses, it returns the command as given. Existence checks
 * and manifest reads go through disk(ctx), so a LaunchContext with fs set sees that file system.
 * fs::canonical and find_executable are not given ctx.fs. Node lookups go through
 * agent_abstraction::find_node, with a NodeUse chosen by each caller.
 */
#include <brelm_agent_core/services/launch_plan.hpp>

#include <agent_abstraction/launch/node_choice.hpp>
#include <agent_abstraction/launch/runtime_vars.hpp>
#include <brelm_agent_core/dependencies/path_env.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/log_target.hpp>
#include <platform/text.hpp>
#include <shared_types/package_manifest.hpp>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brelm::brelm_agent_core::services {

namespace fs = std::filesystem;

namespace {

// A null ctx.fs selects the process-wide real file system, so callers may leave fs unset.
const platform::FileSystem& disk(const LaunchContext& ctx) {
  return ctx.fs ? *ctx.fs : platform::real_file_system();
}

bool exists(const LaunchContext& ctx, const fs::path& p) { return disk(ctx).exists(p.string()); }

// Extension after the last dot of the file name; none for no dot or a leading one only.
std::optional<std::string> extension_of(std::string_view program) {
  // Only the last path component is examined. "/a/b/server.JS" gives "js", ".bashrc" gives none
  // (its dot is at 0), and "a.b/c" gives none because "c" has no dot.
  auto name = fs::path(program).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return platform::ascii_lower(name.substr(dot + 1));
}

bool is_script_extension(const std::optional<std::string>& ext) {
  return ext && (*ext == "js" || *ext == "mjs" || *ext == "cjs");
}

std::optional<fs::path> resources_candidate(const LaunchContext& ctx, const fs::path& rel) {
  if (ctx.exe_dir.empty()) return std::nullopt;
  auto first = ctx.exe_dir / rel;
  if (exists(ctx, first)) return first;
  // Guards the root folder, whose parent_path is itself. At "/" the second check repeats the first
  // instead of climbing further.
  auto parent = ctx.exe_dir.has_parent_path() && ctx.exe_dir.parent_path() != ctx.exe_dir ? ctx.exe_dir.parent_path()
                                                                                          : ctx.exe_dir;
  auto second = parent / rel;
  if (exists(ctx, second)) return second;
  return std::nullopt;
}

LaunchPlan with_node(const std::string& node, const std::string& entry, const std::vector<std::string>& args) {
  // The entry becomes the first argument. For example, with_node("/usr/bin/node", "/x/cli.js",
  // {"--port", "1"}) gives program "/usr/bin/node" and args {"/x/cli.js", "--port", "1"}.
  LaunchPlan plan{node, {entry}};
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  return plan;
}

// The npm bin a bare name stands for, in the places a Windows machine would hold its ".cmd" shim.
std::optional<fs::path> find_command_file(const std::string& program, const LaunchContext& ctx) {
  auto log = platform::target_logger(kLaunchLogTarget);
  // Any slash makes the name a path and skips every folder search. A relative path with a slash
  // returns none here and is left to the later steps of plan_direct_launch.
  if (program.find('/') != std::string::npos) {
    // Only a full path: a relative one would resolve under the working directory.
    if (fs::path(program).is_absolute() && exists(ctx, program)) return fs::path(program);
    return std::nullopt;
  }
  if (auto hit = resources_candidate(ctx, fs::path("resources") / "node" / "bin" / program)) {
    SPDLOG_LOGGER_INFO(log, "[Service] 命令解析命中应用资源目录: {}", hit->string());
    return hit;
  }
  // The private prefix's .bin is checked before the user's npm bin folder, and the first existing
  // file wins.
  for (auto dir : {platform::app_data_dir(ctx.env) / "node_modules" / ".bin",
                   dependencies::user_npm_bin_dir(ctx.env)}) {
    if (exists(ctx, dir / program)) return dir / program;
  }
  // PATH is searched last. An unset PATH searches an empty list and finds nothing.
  if (auto found = platform::find_executable(program, ctx.env.get("PATH").value_or(""))) return found;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> known_launch_packages(std::string_view base_name) {
  // The order of each list is the order every caller tries the packages in, so the first name is
  // preferred.
  if (base_name == "mcp-proxy") return {"mcp-stdio-proxy", "mcp-proxy"};
  if (base_name == "brelm-file-server") return {"brelm-file-server", "subapp-deployer"};
  return {std::string(base_name)};
}

std::vector<fs::path> node_modules_roots(const LaunchContext& ctx) {
  // These two roots are always listed, even when absent; callers such as resolve_package_entry
  // skip missing ones.
  std::vector<fs::path> roots{platform::app_data_dir(ctx.env) / "node_modules",
                              platform::roaming_app_data_dir(ctx.env) / "npm" / "lib" / "node_modules"};
  if (!ctx.exe_dir.empty()) {
    auto rel = fs::path("resources") / "node" / "node_modules";
    auto first = ctx.exe_dir / rel;
    if (exists(ctx, first)) roots.push_back(first);
    // Unlike resources_candidate, there is no root-folder guard here. At "/" the same path can be
    // pushed twice when it exists.
    auto parent = ctx.exe_dir.has_parent_path() ? ctx.exe_dir.parent_path() : ctx.exe_dir;
    if (exists(ctx, parent / rel)) roots.push_back(parent / rel);
  }
  return roots;
}

namespace {

std::optional<agent_abstraction::NodeHit> find_node(agent_abstraction::NodeUse use, const LaunchContext& ctx) {
  // Adapts the context to find_node's inputs. The search order for each NodeUse is decided there,
  // not here.
  return agent_abstraction::find_node(use, {ctx.env, disk(ctx), ctx.exe_dir});
}

}  // namespace

std::optional<std::string> resolve_launch_node_exe(const LaunchContext& ctx) {
  using agent_abstraction::NodeSource;
  auto log = platform::target_logger(kLaunchLogTarget);
  auto hit = find_node(agent_abstraction::NodeUse::script_launch, ctx);
  if (!hit) {
    SPDLOG_LOGGER_WARN(log, "[Service] node 解析失败: PATH 中没有 node");
    return std::nullopt;
  }
  // The source only picks the debug line; the found path is returned whatever the source.
  switch (hit->source) {
    case NodeSource::node_exe_var:
      SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中环境变量 BRELM_NODE_EXE: {}", hit->path);
      break;
    case NodeSource::app_resources: SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中应用资源目录: {}", hit->path); break;
    case NodeSource::local_runtime: SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中本地 runtime: {}", hit->path); break;
    default: SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中 PATH: {}", hit->path); break;
  }
  return hit->path;
}

std::optional<std::string> resolve_node_exe(const LaunchContext& ctx) {
  using agent_abstraction::NodeSource;
  auto log = platform::target_logger("brelm_agent_core::service");
  auto hit = find_node(agent_abstraction::NodeUse::proxy_node_folder, ctx);
  if (!hit) return std::nullopt;
  // Callers get the folder, not the program: a hit at "/opt/rt/bin/node" yields "/opt/rt/bin".
  const auto folder = fs::path(hit->path).parent_path().string();
  // A BRELM_APP_RUNTIME_PATH hit returns before the generic log line, so each hit is logged once.
  if (hit->source == NodeSource::runtime_dirs) {
    SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中 BRELM_APP_RUNTIME_PATH: {}", folder);
    return folder;
  }
  if (hit->source == NodeSource::local_runtime) {
    SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中本地 runtime: {}", hit->path);
  }
  SPDLOG_LOGGER_DEBUG(log, "[Service] node 解析命中本地: {}", folder);
  return folder;
}

platform::FileOrigin package_origin(const fs::path& package_dir, const fs::path& app_data_dir) {
  const fs::path own = (app_data_dir / "node_modules").lexically_normal();
  const fs::path dir = package_dir.lexically_normal();
  // A purely lexical prefix test, with no links resolved. With own "/d/node_modules",
  // "/d/node_modules/pkg" gives Own. "/d/node_modules" itself gives User because nothing is left
  // after the prefix. "/d/node_modules2/x" gives User because its second component differs.
  const auto [mismatch, rest] = std::mismatch(own.begin(), own.end(), dir.begin(), dir.end());
  // By its name, as every lookup builds it from the data folder.
  return mismatch == own.end() && rest != dir.end() ? platform::FileOrigin::Own : platform::FileOrigin::User;
}

std::optional<std::string> read_bin_entry(const fs::path& package_dir, std::string_view package_name,
                                          const LaunchContext& ctx) {
  using shared_types::ManifestError;
  auto log = platform::target_logger(kLaunchLogTarget);
  // The origin decides how the manifest is read; see package_origin.
  auto manifest = shared_types::read_package_manifest(disk(ctx), package_dir.string(),
                                                      package_origin(package_dir, platform::app_data_dir(ctx.env)));
  if (!manifest) {
    const auto file = (package_dir / "package.json").string();
    // Every failure kind returns none, and only the log line differs. NotObject is skipped
    // silently.
    switch (manifest.error().kind) {
      case ManifestError::Kind::Absent:
      case ManifestError::Kind::Unreadable:
        SPDLOG_LOGGER_DEBUG(log, "[Service] package.json 读取失败，跳过: {} ({})", file, manifest.error().message);
        break;
      case ManifestError::Kind::NotJson:
        SPDLOG_LOGGER_DEBUG(log, "[Service] package.json 解析失败，跳过: {} ({})", file, manifest.error().message);
        break;
      case ManifestError::Kind::NotObject: break;
    }
    return std::nullopt;
  }
  // Called without an EntryFallback, so "main" is not consulted here, unlike in
  // resolve_npm_package.
  auto entry = shared_types::package_entry(*manifest, package_name);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

namespace {

// The first of `packages` in `node_modules_dir` whose bin entry is there; `found_line` ("{}": the
// package, then the entry) is logged at debug.
std::optional<std::string> package_entry_in(const fs::path& node_modules_dir, const std::vector<std::string>& packages,
                                            const LaunchContext& ctx, std::string_view found_line) {
  for (auto& package : packages) {
    auto dir = node_modules_dir / package;
    // A missing folder, unusable manifest, missing "bin" entry or missing entry file each move on
    // to the next package rather than ending the search.
    if (!exists(ctx, dir)) continue;
    auto rel = read_bin_entry(dir, package, ctx);
    if (!rel) continue;
    // The entry is resolved against the package folder and normalized, so "./bin/../cli.js"
    // becomes "<dir>/cli.js".
    auto entry = (dir / *rel).lexically_normal();
    if (!exists(ctx, entry)) continue;
    // found_line is a runtime format string; both callers pass a line with exactly two {}
    // placeholders, filled with the package and the entry.
    platform::target_logger(kLaunchLogTarget)->debug(fmt::runtime(found_line), package, entry.string());
    return entry.string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_sibling_package_entry(const fs::path& node_modules_dir,
                                                      const std::vector<std::string>& packages,
                                                      const LaunchContext& ctx) {
  return package_entry_in(node_modules_dir, packages, ctx, "[Service] 私有 node_modules 入口解析命中: package={} entry={}");
}

std::optional<std::string> resolve_package_entry(const std::vector<std::string>& packages, const LaunchContext& ctx) {
  // Roots are the outer loop, so an earlier root wins over package order. With {mcp-stdio-proxy,
  // mcp-proxy}, if root 1 holds only mcp-proxy and root 2 holds mcp-stdio-proxy, root 1's
  // mcp-proxy is returned.
  for (auto& root : node_modules_roots(ctx)) {
    if (!exists(ctx, root)) continue;
    if (auto entry = package_entry_in(root, packages, ctx, "[Service] node_modules 入口解析命中: package={} entry={}")) {
      return entry;
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> find_node_executable(const LaunchContext& ctx) {
  using agent_abstraction::NodeSource;
  auto log = platform::target_logger("brelm_agent_core::dependency::node");
  // package_lookup is a different NodeUse from the script_launch one resolve_launch_node_exe uses,
  // so the two can return different nodes.
  auto hit = find_node(agent_abstraction::NodeUse::package_lookup, ctx);
  if (!hit) return std::unexpected(std::string("node not found"));
  if (hit->source == NodeSource::node_exe_var) SPDLOG_LOGGER_DEBUG(log, "Using node from BRELM_NODE_EXE: {}", hit->path);
  if (hit->source == NodeSource::local_runtime) SPDLOG_LOGGER_DEBUG(log, "Using local node: {}", hit->path);
  return hit->path;
}

namespace {

// The folders resolve_npm_package finds packages in, in order, with the log line of each.
std::vector<std::pair<fs::path, const char*>> npm_package_dirs(const LaunchContext& ctx) {
  const auto home = platform::home_dir(ctx.env);
  // The list order is resolve_npm_package's search order. The two ~/.local folders share a log
  // line.
  return {{home / ".local" / "lib" / "node_modules", "Found package in local: {}"},
          {home / ".local" / "bin" / "node_modules", "Found package in local: {}"},
          {platform::app_data_dir(ctx.env) / "node_modules", "Found package in app private node_modules: {}"},
          {platform::roaming_app_data_dir(ctx.env) / "npm" / "lib" / "node_modules", "Found package in user npm prefix: {}"}};
}

// The node_modules folder of a script that lies in <folder>/node_modules/<package>/... for one of
// `packages`.
std::optional<fs::path> package_root_of(const fs::path& script, const std::vector<std::string>& packages) {
  const std::vector<fs::path> parts(script.begin(), script.end());
  // "i-- > 1" tests before decrementing, so i runs from size-1 down to 1. Paths with fewer than
  // two components never enter the body, and the innermost node_modules match wins.
  for (std::size_t i = parts.size(); i-- > 1;) {
    if (parts[i - 1] != "node_modules") continue;
    if (std::find(packages.begin(), packages.end(), parts[i].string()) == packages.end()) continue;
    fs::path root;
    // Joins parts[0..i-1], which keeps the trailing "node_modules". For example,
    // ".../lib/node_modules/mcp-proxy/dist/index.js" with package mcp-proxy gives
    // ".../lib/node_modules".
    for (std::size_t k = 0; k < i; ++k) root /= parts[k];
    return root;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> launch_package_roots(std::string_view base_name, const LaunchContext& ctx) {
  std::vector<fs::path> roots{platform::app_data_dir(ctx.env) / "node_modules",
                              platform::roaming_app_data_dir(ctx.env) / "npm" / "lib" / "node_modules"};
  // This appends the private prefix and the npm prefix a second time; the de-duplication below
  // removes the repeats.
  for (auto& [dir, line] : npm_package_dirs(ctx)) roots.push_back(dir);
  if (!ctx.exe_dir.empty()) {
    // No root-folder guard: at "/" both bases are the same, and the duplicates collapse below.
    const auto parent = ctx.exe_dir.has_parent_path() ? ctx.exe_dir.parent_path() : ctx.exe_dir;
    for (const auto& base : {ctx.exe_dir, parent}) {
      roots.push_back(base / "resources" / "node" / "node_modules");
      // Where the npm links of the bundled resources/node/bin lead.
      roots.push_back(base / "resources" / "node" / "lib" / "node_modules");
    }
  }
  // An npm link of the program found on PATH runs the script it leads to.
  if (!base_name.empty()) {
    if (auto bin = platform::find_executable(base_name, ctx.env.get("PATH").value_or(""))) {
      std::error_code ec;
      // The PATH hit is followed through links on the real disk. If canonical fails, this root is
      // simply not added.
      const auto script = fs::canonical(*bin, ec);
      if (!ec) {
        if (auto root = package_root_of(script, known_launch_packages(base_name))) roots.push_back(*root);
      }
    }
  }
  std::vector<fs::path> unique;
  // The first occurrence of each normalized path is kept, so the order above decides precedence.
  // Moving out of roots is fine because it is not used afterwards.
  for (auto& root : roots) {
    root = root.lexically_normal();
    if (std::find(unique.begin(), unique.end(), root) == unique.end()) unique.push_back(std::move(root));
  }
  return unique;
}

std::expected<NpmPackageEntry, std::string> resolve_npm_package(std::string_view package, const LaunchContext& ctx) {
  // Node is resolved first: without it the call fails with "node not found" even when the package
  // exists.
  auto node = find_node_executable(ctx);
  if (!node) return std::unexpected(node.error());

  const std::string name(package);
  auto npm_log = platform::target_logger("brelm_agent_core::dependency::npm_tools");
  std::optional<fs::path> dir;
  // The first folder that holds the package decides. A broken copy there is reported as an error,
  // and later folders are not tried.
  for (auto& [folder, line] : npm_package_dirs(ctx)) {
    const auto candidate = folder / name;
    if (exists(ctx, candidate)) {
      SPDLOG_LOGGER_DEBUG(npm_log, fmt::runtime(line), candidate.string());
      dir = candidate;
      break;
    }
  }
  if (!dir) return std::unexpected("package not found: " + name);
  using shared_types::ManifestError;
  auto manifest =
      shared_types::read_package_manifest(disk(ctx), dir->string(), package_origin(*dir, platform::app_data_dir(ctx.env)));
  if (!manifest) {
    switch (manifest.error().kind) {
      // The folder exists but has no package.json; this is reported the same as a missing package.
      case ManifestError::Kind::Absent: return std::unexpected("package not found: " + name);
      case ManifestError::Kind::Unreadable: return std::unexpected(std::move(manifest.error().message));
      case ManifestError::Kind::NotJson: return std::unexpected(std::string("Invalid package.json: not JSON"));
      case ManifestError::Kind::NotObject: return std::unexpected(std::string("No entry point found in package.json"));
    }
  }
  // With EntryFallback::main, "main" is used when there is no "bin". An entry pointing outside the
  // package gets its own error naming that entry.
  auto rel = shared_types::package_entry(*manifest, name, shared_types::EntryFallback::main);
  if (!rel && rel.error().kind == shared_types::EntryMiss::Kind::Outside) {
    return std::unexpected(fmt::format("Entry point outside the package in package.json: {}", rel.error().entry));
  }
  if (!rel) return std::unexpected(std::string("No entry point found in package.json"));
  auto entry = (*dir / *rel).lexically_normal();
  // A manifest naming a file that is not there also counts as "package not found".
  if (!exists(ctx, entry)) return std::unexpected("package not found: " + name);
  SPDLOG_LOGGER_INFO(npm_log, "Resolved npm package '{}': node={}, entry={}", name, *node, entry.string());
  return NpmPackageEntry{*node, entry.string()};
}

std::optional<std::string> npm_bin_entry(const fs::path& bin, const LaunchContext& ctx) {
  std::error_code ec;
  // Follows every link to the real target. A failure, such as a dangling link, gives none.
  auto target = fs::canonical(bin, ec);
  if (ec) return std::nullopt;
  // The extension is taken from the resolved target, not the link name, so a link "cli" to
  // "cli.js" qualifies.
  if (is_script_extension(extension_of(target.string()))) return target.string();
  // At most kShebangHeadBytes are read. If no newline is in that head, find returns npos and the
  // whole head is taken as the first line.
  auto text = disk(ctx).read_head(target.string(), kShebangHeadBytes);
  if (!text) return std::nullopt;
  auto first_line = std::string_view(*text).substr(0, text->find('\n'));
  // Any "node" in a "#!" line counts, e.g. "#!/usr/bin/env node"; a shebang for another
  // interpreter does not.
  if (first_line.starts_with("#!") && first_line.find("node") != std::string_view::npos) return target.string();
  return std::nullopt;
}

LaunchPlan plan_direct_launch(const std::string& program, const std::vector<std::string>& args, const LaunchContext& ctx) {
  auto log = platform::target_logger(kLaunchLogTarget);
  const auto ext = extension_of(program);

  // 1. A script given directly.
  if (is_script_extension(ext)) {
    if (auto node = resolve_launch_node_exe(ctx)) {
      SPDLOG_LOGGER_INFO(log, "[Service] JS 入口转直连 node 启动: {} -> {}", program, *node);
      return with_node(*node, program, args);
    }
    SPDLOG_LOGGER_WARN(log, "[Service] JS 入口未找到 node，保持原命令执行: {}", program);
    // Without node, the script is passed through unchanged with its original args.
    return {program, args};
  }

  // 2-3. The npm bin the name stands for, run by our own node rather than its shebang.
  auto command_file = find_command_file(program, ctx);
  // A command file that is not a node script, or a missing node, falls through. command_file is
  // still used to choose the final log line.
  if (command_file) {
    if (auto entry = npm_bin_entry(*command_file, ctx)) {
      if (auto node = resolve_launch_node_exe(ctx)) {
        SPDLOG_LOGGER_INFO(log, "[Service] 命令转直连 node 启动(npm bin): {} -> {} {}", program, *node, *entry);
        return with_node(*node, *entry, args);
      }
    }
  }

  // 4. Packages by base name. Another extension (a native ".exe", say) is run as it is.
  if (ext && *ext != "cmd") {
    SPDLOG_LOGGER_INFO(log, "[Service] 命令按原样启动: {}", program);
    return {program, args};
  }
  auto name = fs::path(program).filename().string();
  // For "mcp-proxy.cmd" the stem "mcp-proxy" is the base; an extensionless name is used whole.
  const std::string base = ext ? fs::path(name).stem().string() : name;
  const auto packages = known_launch_packages(base);

  // 5. The MCP proxy's native build inside its npm package.
  if (base == "mcp-proxy") {
    for (auto& root : node_modules_roots(ctx)) {
      if (!exists(ctx, root)) continue;
      for (auto& package : packages) {
        // The native build must be at <root>/<package>/node_modules/.bin_real/mcp-proxy, and the
        // package folder must also exist. Roots are the outer loop.
        auto native = root / package / "node_modules" / ".bin_real" / "mcp-proxy";
        if (exists(ctx, root / package) && exists(ctx, native)) {
          SPDLOG_LOGGER_INFO(log, "[Service] 命令转直连原生可执行程序: {} -> {}", program, native.string());
          return {native.string(), args};
        }
      }
    }
    SPDLOG_LOGGER_INFO(log, "[Service] mcp-proxy 原生可执行程序解析失败，回退 node/js 解析路径");
  }

  // 6. The package by name where the user or the program installed it.
  for (auto& package : packages) {
    // Each package's error is dropped and the next package is tried. The node here comes from
    // find_node_executable, not resolve_launch_node_exe.
    if (auto found = resolve_npm_package(package, ctx)) {
      SPDLOG_LOGGER_INFO(log, "[Service] 命令转直连 node 启动: {} -> {} {} (pkg={})", program, found->node, found->entry, package);
      return with_node(found->node, found->entry, args);
    }
  }
  SPDLOG_LOGGER_INFO(log, "[Service] 包名直连 node 解析失败，尝试私有 node_modules 解析: {}", base);

  // 7-8. A package's "bin" entry: beside a node_modules/.bin link, then in the package folders.
  auto node = resolve_launch_node_exe(ctx);
  if (node) {
    auto parent = fs::path(program).parent_path();
    // For "/x/node_modules/.bin/mcp-proxy" the packages are looked for in "/x/node_modules". This
    // also covers relative paths that find_command_file refused.
    if (parent.filename() == ".bin") {
      if (auto entry = find_sibling_package_entry(parent.parent_path(), packages, ctx)) {
        SPDLOG_LOGGER_INFO(log, "[Service] 命令转直连 node 启动(已知 node_modules): {} -> {} {}", program, *node, *entry);
        return with_node(*node, *entry, args);
      }
    }
    if (auto entry = resolve_package_entry(packages, ctx)) {
      SPDLOG_LOGGER_INFO(log, "[Service] 命令转直连 node 启动(私有 node_modules): {} -> {} {}", program, *node, *entry);
      return with_node(*node, *entry, args);
    }
    SPDLOG_LOGGER_DEBUG(log, "[Service] 私有 node_modules 解析失败: program={}, package={}", program, base);
  }

  // 9. Nothing better: the command as given (a native program, or whatever PATH holds).
  if (command_file) {
    SPDLOG_LOGGER_INFO(log, "[Service] 命令按原样启动: {}", program);
  } else {
    SPDLOG_LOGGER_WARN(log, "[Service] 命令解析未命中任何直连路径，保持原命令执行: {}", program);
  }
  return {program, args};
}

}  // namespace brelm::brelm_agent_core::services
