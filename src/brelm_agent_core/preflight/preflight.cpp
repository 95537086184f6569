/*
 * Runs startup checks on ports, folders and required tools, and reports them as JSON. Each check
 * function builds one PreflightCheck. run_preflight collects them in the order ports, folders,
 * dependencies, and sets `passed` to false only if some check has status Fail; a Warn leaves it
 * true. fix_checks attempts no repair and returns only guidance text, with success false for every
 * id. The to_json overloads write keys in a fixed insertion order through ordered_json.
 */
#include <brelm_agent_core/preflight/preflight.hpp>

#include <platform/own_file.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/paths.hpp>
#include <platform/port_probe.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <cerrno>
#include <cstring>

namespace brelm::brelm_agent_core::preflight {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kProbeFile = ".brelm_preflight_test";

using platform::path_text;

// The trailing return covers values outside the listed enumerators.
std::string_view status_name(PreflightStatus s) {
  switch (s) {
    case PreflightStatus::Pass: return "Pass";
    case PreflightStatus::Warn: return "Warn";
    case PreflightStatus::Fail: return "Fail";
  }
  return "Fail";
}

std::string_view category_name(PreflightCategory c) {
  switch (c) {
    case PreflightCategory::Dependency: return "Dependency";
    case PreflightCategory::Network: return "Network";
    case PreflightCategory::Directory: return "Directory";
    case PreflightCategory::Permission: return "Permission";
  }
  return "Dependency";
}

// Writes a probe file made new under a fresh random name and removes it again. Nothing that
// stands in the folder is opened, written or removed: a fixed name could be a link or a hard link
// from a user's file (an agent works in the workspace), which a write there would change.
std::optional<std::string> write_probe(const fs::path& dir) {
  // The generator is seeded once per thread and never shared between threads. The name becomes
  // "<prefix>-<16 hex digits>".
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const fs::path file = dir / fmt::format("{}-{:016x}", kProbeFile, random());
  auto fd = platform::create_new_file(file);
  // The reason from the failed creation becomes the check's message text.
  if (!fd) return fd.error().reason;
  auto wrote = platform::write_all(fd->get(), "test");
  *fd = platform::OwnFd();
  std::error_code ec;
  fs::remove(file, ec);  // made by this call; a failed removal is ignored
  // A write failure is reported only after the removal, so the probe file does not linger either
  // way.
  if (!wrote) return wrote.error();
  return std::nullopt;
}

// A missing tool is a Warn, not a Fail, so it never clears PreflightResult::passed.
PreflightCheck dependency(std::string id, std::string name, bool installed, std::string_view label) {
  PreflightCheck c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.category = PreflightCategory::Dependency;
  if (installed) {
    c.status = PreflightStatus::Pass;
    c.message = fmt::format("{} 已安装", label);
  } else {
    c.status = PreflightStatus::Warn;
    c.message = fmt::format("{} 未安装，将在下一步自动安装", label);
    c.fix_hint = "将在依赖安装阶段自动安装";
  }
  return c;
}

}  // namespace

PreflightCheck check_port(const PortToCheck& port) {
  PreflightCheck c;
  c.id = fmt::format("port_{}", port.port);
  c.name = fmt::format("端口 {} ({})", port.port, port.label);
  c.category = PreflightCategory::Network;
  // Availability is as of this call; a port free now can be taken before it is used.
  if (platform::is_port_available(port.port)) {
    c.status = PreflightStatus::Pass;
    c.message = fmt::format("端口 {} 可用", port.port);
  } else {
    c.status = PreflightStatus::Fail;
    c.message = fmt::format("端口 {} 已被占用", port.port);
    c.fix_hint = fmt::format("请关闭占用端口 {} 的进程，或在设置中更换端口", port.port);
  }
  return c;
}

PreflightCheck check_dir(const DirToCheck& dir) {
  PreflightCheck c;
  c.id = "dir_" + dir.label;
  c.name = "目录: " + dir.label;
  c.category = PreflightCategory::Directory;
  std::error_code ec;
  // If exists fails (for example, on a permission error), it returns false and the code falls
  // through to create_directories, which clears `ec` on success.
  if (fs::exists(dir.path, ec)) {
    if (auto failure = write_probe(dir.path)) {
      c.status = PreflightStatus::Fail;
      c.message = fmt::format("{} 目录不可写: {}", dir.label, *failure);
      c.fix_hint = fmt::format("请检查目录权限: chmod 755 {}", path_text(dir.path));
    } else {
      c.status = PreflightStatus::Pass;
      c.message = fmt::format("{} 目录可写", dir.label);
    }
    return c;
  }
  // A freshly created folder passes without a write probe.
  fs::create_directories(dir.path, ec);
  if (ec) {
    c.status = PreflightStatus::Fail;
    c.message = fmt::format("{} 目录不存在且无法创建: {}", dir.label, ec.message());
    c.fix_hint = fmt::format("请手动创建目录: {}", path_text(dir.path));
  } else {
    c.status = PreflightStatus::Pass;
    c.message = fmt::format("{} 目录已创建", dir.label);
  }
  return c;
}

std::vector<PreflightCheck> check_dependencies(const platform::Environment& env) {
  const fs::path local_bin = platform::home_dir(env) / ".local" / "bin";
  const std::string path = env.get("PATH").value_or("");
  // node and uv also count when present in ~/.local/bin even if that folder is not on PATH.
  // mcp-proxy is looked for only on the PATH in `env`.
  auto present = [&](std::string_view name, bool home_copy) {
    if (home_copy && platform::path_present(local_bin / std::string(name))) return true;
    return platform::find_executable(name, path).has_value();
  };
  std::vector<PreflightCheck> out;
  out.push_back(dependency("dep_node", "Node.js", present("node", true), "Node.js"));
  out.push_back(dependency("dep_uv", "uv (Python)", present("uv", true), "uv"));
  out.push_back(dependency("dep_mcp_proxy", "MCP Proxy", present("mcp-proxy", false), "MCP Proxy"));
  return out;
}

PreflightResult run_preflight(const PreflightConfig& config, const platform::Environment& env) {
  PreflightResult r;
  for (const auto& p : config.ports) r.checks.push_back(check_port(p));
  for (const auto& d : config.dirs) r.checks.push_back(check_dir(d));
  if (config.check_dependencies) {
    for (auto& c : check_dependencies(env)) r.checks.push_back(std::move(c));
  }
  // Also true when no checks were configured at all.
  r.passed = std::none_of(r.checks.begin(), r.checks.end(),
                          [](const PreflightCheck& c) { return c.status == PreflightStatus::Fail; });
  return r;
}

std::vector<FixResult> fix_checks(const std::vector<std::string>& ids) {
  std::vector<FixResult> out;
  for (const auto& id : ids) {
    // `success` stays false for every id, whatever its prefix.
    FixResult f{id, false, ""};
    if (id.starts_with("dir_")) {
      f.message = "目录修复需要通过 preflight_fix 命令传入具体路径";
    } else if (id.starts_with("dep_")) {
      f.message = "请通过依赖管理页面安装此工具";
    } else {
      f.message = "此项不支持自动修复";
    }
    out.push_back(std::move(f));
  }
  return out;
}

ordered_json to_json(const PreflightCheck& c) {
  ordered_json out = ordered_json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["category"] = category_name(c.category);
  out["status"] = status_name(c.status);
  out["message"] = c.message;
  // An absent hint is written as JSON null rather than omitted, so the key is always present.
  out["fix_hint"] = c.fix_hint ? ordered_json(*c.fix_hint) : ordered_json(nullptr);
  out["auto_fixable"] = c.auto_fixable;
  return out;
}

ordered_json to_json(const PreflightResult& r) {
  ordered_json out = ordered_json::object();
  out["passed"] = r.passed;
  ordered_json checks = ordered_json::array();
  for (const auto& c : r.checks) checks.push_back(to_json(c));
  out["checks"] = std::move(checks);
  return out;
}

ordered_json to_json(const FixResult& f) {
  ordered_json out = ordered_json::object();
  out["id"] = f.id;
  out["success"] = f.success;
  out["message"] = f.message;
  return out;
}

}  // namespace brelm::brelm_agent_core::preflight
