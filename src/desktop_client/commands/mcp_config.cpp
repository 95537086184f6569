/*
 * Rewrites an MCP proxy configuration so that servers started through npx run from the program's
 * private npm prefix instead. prepare_mcp_proxy_config walks each object under "mcpServers" and
 * uses is_npx_command and npx_package to find the package. It checks and, if needed, installs the
 * package through ctx.npm.packages. It then tries node_direct (node plus the package's JS entry)
 * and falls back to launcher (the prefix's .bin command). Only when some entry changed is the
 * document serialized again; each parse, install or lookup problem leaves that server, or the
 * whole text, as it was given.
 */
#include <desktop_client/commands/mcp_config.hpp>

#include <agent_abstraction/launch/node_choice.hpp>
#include <desktop_client/commands/npm_prefix.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/file_system.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/package_manifest.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

namespace brelm::desktop_client::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using platform::path_present;
using platform::path_text;

// The package name of a spec: the part before the version ("@scope/tool@next" -> "@scope/tool").
std::string package_name(std::string_view spec) {
  // Scoped names begin with '@', so the version separator is searched from index 1; "@scope/tool"
  // with no version finds none and is kept whole.
  if (spec.starts_with('@')) {
    auto at = spec.find('@', 1);
    return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
  }
  return std::string(spec.substr(0, spec.find('@')));
}

// The manifest of the package in `dir`, opened as every file of our folders is: an install script
// may leave anything there.
std::optional<shared_types::PackageManifest> read_manifest(const fs::path& dir) {
  auto manifest =
      shared_types::read_package_manifest(platform::real_file_system(), path_text(dir), platform::FileOrigin::Own);
  // A missing or unreadable manifest reads as no manifest, so callers fall back instead of
  // failing.
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// The node to run a package's entry with; "node" from the search path when none is found.
std::string node_for_entry(const platform::Environment& env) {
  auto hit = agent_abstraction::find_node(agent_abstraction::NodeUse::mcp_server_entry,
                                          {env, platform::real_file_system(), {}});
  // When find_node finds nothing, bare "node" is returned and left to the search path of whatever
  // launches the server.
  return hit ? hit->path : "node";
}

// The command and argument list that replace a server's "command" and "args" together.
struct Rewrite {
  std::string command;
  std::vector<std::string> args;
};

// Builds "node <entry> <rest...>" from the package under prefix/node_modules/<name>; a missing
// folder, manifest, entry or file gives nullopt so the caller can try launcher.
std::optional<Rewrite> node_direct(const fs::path& prefix, const NpxPackage& pkg, const platform::Environment& env) {
  const fs::path dir = prefix / "node_modules" / pkg.name;
  if (!path_present(dir)) return std::nullopt;
  auto manifest = read_manifest(dir);
  if (!manifest) return std::nullopt;
  // An entry outside the package is refused: a manifest may not point the node at other files.
  auto rel = shared_types::package_entry(*manifest, pkg.name);
  if (!rel) return std::nullopt;
  // lexically_normal folds "." and ".." parts, so the presence check and the log both use the
  // resolved path.
  const fs::path entry = (dir / *rel).lexically_normal();
  if (!path_present(entry)) {
    SPDLOG_WARN("[McpProxy] JS 入口文件不存在: {} (package: {}, rel: {})", path_text(entry), pkg.name, *rel);
    return std::nullopt;
  }
  const std::string node = node_for_entry(env);
  SPDLOG_INFO("[McpProxy] Windows MCP 配置解析: package={}, node={}, js_entry={}", pkg.name, node, path_text(entry));
  // The entry comes first, then the arguments that followed the package in the npx call, in their
  // order.
  Rewrite r{node, {path_text(entry)}};
  r.args.insert(r.args.end(), pkg.rest.begin(), pkg.rest.end());
  return r;
}

// The fallback: the command the manifest declares for this package, looked up under
// prefix/node_modules/.bin, with the npx arguments after the package passed on unchanged.
std::optional<Rewrite> launcher(const fs::path& prefix, const NpxPackage& pkg) {
  const fs::path dir = prefix / "node_modules" / pkg.name;
  if (!path_present(dir)) return std::nullopt;
  auto manifest = read_manifest(dir);
  if (!manifest) return std::nullopt;
  const auto name = shared_types::package_command(*manifest, pkg.name);
  if (!name) return std::nullopt;
  const fs::path candidate = prefix / "node_modules" / ".bin" / *name;
  if (!path_present(candidate)) return std::nullopt;
  return Rewrite{path_text(candidate), pkg.rest};
}

}  // namespace

// Trims and lowercases, then accepts an exact name or one preceded by '/' or '\\':
// "C:\\Tools\\NPX.CMD" matches, "mynpx" does not because the character before "npx" is 'y'.
bool is_npx_command(std::string_view command) {
  const std::string c = platform::ascii_lower(platform::trim(command));
  for (std::string_view name : {"npx", "npx.cmd", "npx.exe"}) {
    if (c == name) return true;
    if (c.size() > name.size() && c.ends_with(name)) {
      const char sep = c[c.size() - name.size() - 1];
      if (sep == '/' || sep == '\\') return true;
    }
  }
  return false;
}

// The first argument that is neither empty nor an option is the package: for "-y
// chrome-devtools-mcp@latest --port 9222" the spec is "chrome-devtools-mcp@latest" and rest is
// ["--port", "9222"].
std::optional<NpxPackage> npx_package(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = platform::trim(args[i]);
    if (a.empty()) continue;
    // After "--" no further argument is taken as the package, so none is reported.
    if (a == "--") return std::nullopt;
    if (a == "-y" || a == "--yes" || a == "-q" || a == "--quiet" || a == "--no") continue;
    if (a.starts_with("--registry=") || a.starts_with("--cache=")) continue;
    // These options take their value in the next argument, which is skipped so it is not taken for
    // the package: "-p foo bar" yields "bar".
    if (a == "-p" || a == "--package" || a == "-c" || a == "--call") {
      ++i;
      continue;
    }
    // Any other option is treated as having no separate value.
    if (a.starts_with('-')) continue;
    NpxPackage pkg;
    // The spec keeps the argument as written, while the name is taken from the trimmed text.
    pkg.spec = args[i];
    pkg.name = package_name(a);
    pkg.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return pkg;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::string> prepare_mcp_proxy_config(McpSlice ctx, std::string config_json) {
  // Parsed without exceptions: bad input gives a discarded value and the original text is
  // returned.
  json doc = json::parse(config_json, nullptr, false);
  if (doc.is_discarded()) {
    SPDLOG_WARN("[McpProxy] 配置 JSON 解析失败，保持原配置: {}", "not a JSON document");
    co_return config_json;
  }
  // Without an "mcpServers" object there is nothing to rewrite, and the text is returned as given.
  if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object()) co_return config_json;

  const auto env = ctx.environment();
  bool changed = false;
  // Each server is handled on its own; every continue below leaves that entry untouched.
  for (auto& [server, entry] : doc["mcpServers"].items()) {
    if (!entry.is_object()) continue;
    const std::string command = entry.contains("command") && entry["command"].is_string()
                                    ? entry["command"].get<std::string>()
                                    : std::string();
    if (!is_npx_command(command)) continue;
    // The server's name is the page's text: escaped, it cannot write a log line of its own.
    const std::string log_server = platform::escape_for_log(server);
    // Only string arguments are collected, and a rewritten entry's args are rebuilt from them, so
    // non-string ones do not survive a rewrite.
    std::vector<std::string> args;
    if (entry.contains("args") && entry["args"].is_array()) {
      for (const auto& a : entry["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    auto pkg = npx_package(args);
    if (!pkg || pkg->name.empty()) {
      SPDLOG_WARN("[McpProxy] 服务 {} 使用 npx，但无法提取 package 信息，保持原配置", log_server);
      continue;
    }
    // A name that leaves node_modules is no package of ours.
    // Only a valid package name goes on (to the log lines and the installer).
    if (pkg->name.find("..") != std::string::npos || pkg->name.find('\\') != std::string::npos ||
        !brelm_agent_core::dependencies::parse_package_spec(pkg->name)) {
      SPDLOG_WARN("[McpProxy] 服务 {} 使用 npx，但无法提取 package 信息，保持原配置", log_server);
      continue;
    }

    // Without a package service no check or install can happen, so the entry keeps npx.
    if (!ctx.npm.packages) continue;
    auto installed = co_await ctx.npm.packages->check(pkg->name);
    if (!installed) {
      SPDLOG_WARN("[McpProxy] 服务 {} 依赖检测失败: package={} error={}", log_server, pkg->name, installed.error());
      continue;
    }
    if (*installed) {
      SPDLOG_DEBUG("[McpProxy] 服务 {} 依赖已安装: {}", log_server, pkg->name);
    } else {
      SPDLOG_INFO("[McpProxy] 服务 {} 依赖未安装，开始应用内安装: {}", log_server, pkg->name);
      auto outcome = co_await ctx.npm.packages->install(pkg->name);
      if (!outcome) {
        SPDLOG_WARN("[McpProxy] 服务 {} 依赖安装异常: package={} error={}", log_server, pkg->name, outcome.error());
        continue;
      }
      if (!outcome->success) {
        SPDLOG_WARN("[McpProxy] 服务 {} 依赖安装失败: package={} error={}", log_server, pkg->name, outcome->error);
        continue;
      }
      SPDLOG_INFO("[McpProxy] 服务 {} 依赖安装成功: {}", log_server, pkg->name);
    }

    // When the private data folder cannot be found, neither rewrite is tried and the entry keeps
    // npx.
    auto prefix = shell::private_app_data_dir(env);
    std::optional<Rewrite> rewrite;
    if (prefix) {
      rewrite = node_direct(*prefix, *pkg, env);
      if (rewrite) {
        SPDLOG_INFO("[McpProxy] 服务 {} 配置改写(Windows node 直连): npx {} -> node {}", log_server, platform::escape_for_log(pkg->spec),
                     rewrite->args.front());
      }
    }
    if (!rewrite) {
      SPDLOG_WARN("[McpProxy] 服务 {} node 直连解析失败，回退到 bin 路径", log_server);
      if (prefix) rewrite = launcher(*prefix, *pkg);
      if (!rewrite) {
        SPDLOG_WARN("[McpProxy] 服务 {} 已安装 {}，但未找到应用内 bin，保持 npx 启动", log_server, pkg->name);
        continue;
      }
      SPDLOG_INFO("[McpProxy] 服务 {} 配置改写: npx {} -> {}", log_server, platform::escape_for_log(pkg->spec), rewrite->command);
    }
    // Command and args are replaced together, so a rewritten entry never mixes old and new parts.
    entry["command"] = rewrite->command;
    entry["args"] = rewrite->args;
    changed = true;
  }
  // Returning the input itself when nothing changed keeps its original formatting.
  if (!changed) co_return config_json;
  // dump throws on strings that are not valid UTF-8; the original text is returned then.
  try {
    co_return doc.dump();
  } catch (const json::exception& e) {
    SPDLOG_WARN("[McpProxy] 配置改写后序列化失败，保持原配置: {}", e.what());
    co_return config_json;
  }
}

}  // namespace brelm::desktop_client::commands
