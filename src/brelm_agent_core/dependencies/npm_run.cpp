/*
 * Runs npm through NpmRunner. It builds the command, its environment and its time limit, and hands
 * them to agent_config::run_npm. Registry addresses are checked by npm_registry_for_runs. Inside
 * spec(), their user and password are taken out of the command line and put into npm's
 * per-registry _auth variables. Per-prefix async locks keep npm runs on one prefix, and separately
 * work on its tree, from overlapping. Failure texts are sorted into kinds by npm_failure_kind, and
 * explain_npm_failure puts a lead-in in front of them.
 */
#include <brelm_agent_core/dependencies/npm_run.hpp>

#include <platform/file_system.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <platform/base64.hpp>

#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;

namespace {

// Plain substring search that is case-sensitive. Callers pass a lowered copy when they match
// phrases.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

namespace {

// The one static mutex sits in this shared helper, so it guards both maps. A slot is made on first
// use of a prefix string and is never removed.
std::shared_ptr<platform::AsyncMutex> slot_of(std::map<std::string, std::shared_ptr<platform::AsyncMutex>>& locks,
                                              const std::string& prefix) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& s = locks[prefix];
  if (!s) s = std::make_shared<platform::AsyncMutex>();
  return s;
}

// The prefix lock and the tree lock of the same prefix are separate mutexes in separate maps.
// Holding one does not hold the other.
std::shared_ptr<platform::AsyncMutex> prefix_slot(const std::string& prefix) {
  static std::map<std::string, std::shared_ptr<platform::AsyncMutex>> locks;
  return slot_of(locks, prefix);
}

std::shared_ptr<platform::AsyncMutex> tree_slot(const std::string& prefix) {
  static std::map<std::string, std::shared_ptr<platform::AsyncMutex>> locks;
  return slot_of(locks, prefix);
}

using platform::path_present;

}  // namespace

// Tries first, so "waiting" reaches progress only when another holder really has the prefix. The
// prefix is taken by value because the coroutine outlives the caller's argument.
boost::asio::awaitable<NpmPrefixGuard> lock_npm_prefix(std::string prefix, NpmProgress progress) {
  auto slot = prefix_slot(prefix);
  if (auto now = slot->try_lock()) co_return now;
  if (progress) progress("waiting", "等待其他 npm 安装结束");
  co_return co_await slot->lock();
}

// Never waits. As the check in lock_npm_prefix shows, the guard tests false when the prefix is
// busy.
NpmPrefixGuard try_lock_npm_prefix(const std::string& prefix) {
  return prefix_slot(prefix)->try_lock();
}

boost::asio::awaitable<NpmPrefixGuard> lock_npm_tree(std::string prefix) {
  auto slot = tree_slot(prefix);
  co_return co_await slot->lock();
}

// Counts the coroutines waiting on the tree lock. Asking also creates the slot when it is missing.
std::size_t npm_tree_waiters(const std::string& prefix) { return tree_slot(prefix)->waiting(); }

std::expected<std::string, std::string> npm_registry_for_runs(const platform::Environment& env,
                                                              const StoreStringReader& store) {
  std::string r = resolve_npm_registry(env, store);
  // "plain" rejects any byte up to 0x20 (space and controls) and DEL. Taking the byte as unsigned
  // char lets non-ASCII bytes pass.
  const bool plain = std::ranges::none_of(r, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  // The value is already trimmed, so this catches, for example, a missing scheme or a space inside
  // the address.
  if ((!r.starts_with("https://") && !r.starts_with("http://")) || !plain) {
    // Refused in words: quietly taking the public mirror instead would install from a registry the
    // operator never named (and fail there, on packages it does not hold).
    std::string error = fmt::format("npm registry 地址无效（须以 http:// 或 https:// 开头，且不含空白或控制字符）: {}",
                                    shared_types::mask_url_credentials(platform::escape_for_log(r)));
    SPDLOG_WARN("[Dependency] {}", error);
    return std::unexpected(std::move(error));
  }
  return r;
}

NpmRegistryAccess npm_registry_access(std::string_view registry) {
  // Without userinfo and an authority, the address comes back unchanged and gives no credentials.
  auto parsed = boost::urls::parse_uri(registry);
  if (!parsed || !parsed->has_userinfo() || !parsed->has_authority()) return {std::string(registry), std::nullopt};
  const boost::urls::url_view& u = *parsed;
  // The user and password are joined with ':' and base64-encoded below into npm's _auth value.
  const std::string credentials = u.user() + ":" + u.password();
  std::string path(u.encoded_path());
  // The address is rebuilt without userinfo and with its path ending in '/'. The query is kept and
  // any fragment is dropped.
  if (!path.ends_with('/')) path += '/';
  std::string address = fmt::format("{}://{}{}", u.scheme(), u.encoded_host_and_port(), path);
  if (u.has_query()) address += "?" + std::string(u.encoded_query());
  // npm keys a registry's credentials by its host (lower case, without a default port) and path.
  const std::string scheme = platform::ascii_lower(u.scheme());
  std::string host = platform::ascii_lower(u.encoded_host_address());
  // A default port is dropped only for its own scheme. For example, https with port 443 and path
  // /r keys as "npm_config_//host/r/:_auth", while port 8443 keys as "//host:8443/r/".
  if (u.has_port() && !((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443"))) {
    host += ":" + std::string(u.port());
  }
  std::string encoded = platform::base64_encode(credentials);
  return {std::move(address), std::pair(fmt::format("npm_config_//{}{}:_auth", host, path), std::move(encoded))};
}

boost::asio::awaitable<std::expected<platform::CommandOutput, agent_config::NpmRunError>> NpmRunner::run(
    std::vector<std::string> args, std::chrono::milliseconds limit) const {
  co_return co_await agent_config::run_npm(spec(std::move(args), limit));
}

// lead_args (such as the npm-cli.js path) come before the caller's arguments.
platform::CommandSpec NpmRunner::spec(std::vector<std::string> args, std::chrono::milliseconds limit) const {
  platform::CommandSpec spec;
  spec.program = program;
  spec.args = lead_args;
  spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  spec.env = env;
  // insert_or_assign means a later registry with the same host and path overwrites an earlier
  // credential variable.
  auto give = [&spec](const NpmRegistryAccess& access) {
    if (access.credentials) spec.env.insert_or_assign(access.credentials->first, access.credentials->second);
  };
  // The runner's own registry gets its credentials even when the command line does not name it, as
  // with_registry passes only the bare address.
  give(npm_registry_access(registry));
  // Every registry named on the command line, by this runner or by its caller, without its credentials.
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    std::string& a = spec.args[i];
    // A "--registry" with nothing after it is left as it is.
    if (a == "--registry" && i + 1 < spec.args.size()) {
      auto access = npm_registry_access(spec.args[i + 1]);
      spec.args[i + 1] = access.address;
      give(access);
    } else if (a.starts_with("--registry=")) {
      // 11 is the length of "--registry=".
      auto access = npm_registry_access(std::string_view(a).substr(11));
      a = "--registry=" + access.address;
      give(access);
    }
  }
  spec.time_limit = limit;
  return spec;
}

// Appends only the address. spec() adds the matching credentials to the environment when the
// command runs.
std::vector<std::string> NpmRunner::with_registry(std::vector<std::string> args) const {
  args.emplace_back("--registry");
  args.push_back(npm_registry_access(registry).address);
  return args;
}

NpmRunner NpmRunner::on_path(const platform::Environment& env, const std::optional<fs::path>& node_path,
                             std::string registry) {
  NpmRunner runner;
  runner.env = env.vars();
  runner.registry = std::move(registry);
  // Without node_path, the program field is not set here and PATH stays as the environment had it.
  if (node_path) {
    const auto parent = node_path->parent_path();
    runner.program = ((parent.empty() ? *node_path : parent) / "npm").string();
    // npm's own start line looks node up on PATH: it must find the node beside it first.
    const auto dir = parent.string();
    auto& path = runner.env["PATH"];
    // The node folder is put in front of PATH, or stands alone when PATH was empty.
    path = path.empty() ? dir : dir + platform::kPathListSeparator + path;
  }
  return runner;
}

// Both the npm path and PATH come from the runtime folders. Either lookup's error text is returned
// as it is.
std::expected<NpmRunner, std::string> NpmRunner::runtime_npm(const RuntimeLocations& at,
                                                             const platform::Environment& env, std::string registry) {
  auto npm = runtime_tool_path(at, "npm", platform::real_file_system());
  if (!npm) return std::unexpected(npm.error());
  auto path = path_with_runtime_dirs(at, env, platform::real_file_system());
  if (!path) return std::unexpected(path.error());
  NpmRunner runner;
  runner.program = std::move(*npm);
  runner.env = env.vars();
  runner.env["PATH"] = std::move(*path);
  runner.registry = std::move(registry);
  return runner;
}

std::expected<NpmRunner, std::string> NpmRunner::runtime_cli(const RuntimeLocations& at,
                                                             const platform::Environment& env,
                                                             const fs::path& local_cache_dir, std::string npm_path,
                                                             std::string path_value, std::string_view label) {
  // The cache and log folders live under the given local cache folder. Failing to create either
  // stops before any npm run.
  const fs::path cache = local_cache_dir / "npm-cache";
  const fs::path logs = local_cache_dir / "logs" / "npm";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(fmt::format("创建 npm cache 目录失败: {}", ec.message()));
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected(fmt::format("创建 npm 日志目录失败: {}", ec.message()));

  // Node and its runtime folder must resolve even when the fallback to npm_path is taken later.
  auto node = runtime_tool_path(at, "node", platform::real_file_system());
  if (!node) return std::unexpected(node.error());
  auto node_dir = node_runtime_dir(at, platform::real_file_system());
  if (!node_dir) return std::unexpected(node_dir.error());

  NpmRunner runner;
  const fs::path cli = *node_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  // When npm-cli.js is there, the runtime's node runs it directly, with the script as the first
  // argument.
  if (path_present(cli)) {
    SPDLOG_INFO("[Dependency] {} 使用 node+npm-cli 执行: node={} npm_cli={}", label, *node,
                platform::path_text(cli));
    runner.program = *node;
    runner.lead_args.push_back(cli.string());
  } else {
    SPDLOG_WARN("[Dependency] {} 未找到 npm-cli.js，回退直接执行 npm: {}", label, npm_path);
    runner.program = std::move(npm_path);
  }
  runner.env = env.vars();
  // PATH is replaced by the caller's value, not extended. Cache and log folders are set, and
  // funding, audit and analytics are turned off.
  runner.env["PATH"] = std::move(path_value);
  runner.env["NPM_CONFIG_CACHE"] = cache.string();
  runner.env["NPM_CONFIG_LOGS_DIR"] = logs.string();
  runner.env["SCARF_ANALYTICS"] = "false";
  runner.env["npm_config_scarf_analytics"] = "false";
  runner.env["SCARF_NO_ANALYTICS"] = "true";
  runner.env["npm_config_fund"] = "false";
  runner.env["npm_config_audit"] = "false";
  return runner;
}

// SpawnFailed and TimedOut get their own texts. WaitFailed, and any kind not listed, falls to the
// generic text with e.detail.
std::string npm_run_failure_text(std::string_view label, std::chrono::milliseconds limit, const agent_config::NpmRunError& e) {
  using K = platform::RunCommandError::Kind;
  switch (e.kind) {
    case K::SpawnFailed: return fmt::format("{} 启动失败: {}", label, e.detail);
    case K::TimedOut: return npm_timeout_message(label, limit, e);
    case K::WaitFailed: break;
  }
  return fmt::format("{} 执行失败: {}", label, e.detail);
}

std::string npm_timeout_message(std::string_view what, std::chrono::milliseconds limit, const agent_config::NpmRunError& e) {
  // Whole seconds print as seconds: 120000 ms gives "120s" and 1500 ms gives "1500ms". npm's last
  // output note is appended after the advice.
  const std::string span = limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                      : fmt::format("{}ms", limit.count());
  return fmt::format("{} 超时({})，请检查 npm registry/网络连通性{}", what, span, e.last_output_note());
}

NpmFailureKind npm_failure_kind(std::string_view text) {
  // The program's own limit first: npm's last lines that follow may name anything.
  static const std::regex own_timeout("超时\\(\\d+m?s\\)");
  if (std::regex_search(text.begin(), text.end(), own_timeout)) return NpmFailureKind::TimedOut;
  // Error codes are matched on the original text and phrases on a lowered copy. The order of the
  // checks decides when a text names several kinds; for example, E404 together with ECONNRESET
  // counts as NotInRegistry.
  const std::string low = platform::ascii_lower(text);
  if (contains_any(text, {"ENOSPC"}) || contains_any(low, {"no space left on device"})) {
    return NpmFailureKind::NoSpace;
  }
  if (contains_any(text, {"EACCES", "EPERM"}) || contains_any(low, {"permission denied", "operation not permitted"})) {
    return NpmFailureKind::Permission;
  }
  if (contains_any(text, {"CERT_", "UNABLE_TO_VERIFY", "SELF_SIGNED"})) return NpmFailureKind::Certificate;
  if (contains_any(text, {"E404", "404 Not Found"}) || contains_any(low, {"is not in this registry"})) {
    return NpmFailureKind::NotInRegistry;
  }
  // A transfer that stalled, or that the other end cut off after the connection was made: the
  // registry was reached, so "cannot connect" would send the user looking in the wrong place.
  if (contains_any(text, {"EIDLETIMEOUT"}) || contains_any(low, {"idle timeout"})) return NpmFailureKind::Stalled;
  if (contains_any(text, {"ECONNRESET"}) || contains_any(low, {"network aborted", "socket hang up"})) {
    return NpmFailureKind::Interrupted;
  }
  if (contains_any(text, {"ECONNREFUSED", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "EHOSTUNREACH",
                          "ENETUNREACH", "ERR_SOCKET_TIMEOUT"}) ||
      contains_any(low, {"network timeout"})) {
    return NpmFailureKind::Unreachable;
  }
  if (contains_any(text, {"E401", "E403", "401 Unauthorized", "403 Forbidden"}) ||
      contains_any(low, {"incorrect or missing password"})) {
    return NpmFailureKind::Refused;
  }
  // The \b anchors accept "E503" or "502 Bad Gateway" but not a longer code such as "E5001".
  static const std::regex server_error("\\bE5\\d\\d\\b|\\b5\\d\\d (Internal Server Error|Bad Gateway|Service Unavailable|Gateway Timeout)");
  if (std::regex_search(text.begin(), text.end(), server_error)) return NpmFailureKind::ServerError;
  return NpmFailureKind::Other;
}

// TimedOut and Other get no lead-in, and explain_npm_failure then leaves the text unchanged.
std::string_view npm_failure_lead_in(NpmFailureKind kind) {
  switch (kind) {
    case NpmFailureKind::NotInRegistry: return "npm registry 中没有这个包";
    case NpmFailureKind::Unreachable: return "无法连接 npm registry";
    case NpmFailureKind::Interrupted: return "与 npm registry 的连接在下载中途断开";
    case NpmFailureKind::Stalled: return "从 npm registry 下载停滞(长时间没有数据)";
    case NpmFailureKind::Certificate: return "npm registry 的证书校验失败";
    case NpmFailureKind::NoSpace: return "磁盘空间不足";
    case NpmFailureKind::Permission: return "没有所需的文件权限";
    case NpmFailureKind::Refused: return "npm registry 拒绝了访问凭据";
    case NpmFailureKind::ServerError: return "npm registry 服务出错";
    case NpmFailureKind::TimedOut:
    case NpmFailureKind::Other: return {};
  }
  return {};
}

std::string explain_npm_failure(std::string_view text) {
  // A text that already starts with a lead-in and the full-width colon is returned as it is, so
  // explaining twice does not repeat it.
  for (auto kind : {NpmFailureKind::NotInRegistry, NpmFailureKind::Unreachable, NpmFailureKind::Interrupted,
                    NpmFailureKind::Stalled, NpmFailureKind::Certificate, NpmFailureKind::NoSpace,
                    NpmFailureKind::Permission, NpmFailureKind::Refused, NpmFailureKind::ServerError}) {
    if (text.starts_with(fmt::format("{}：", npm_failure_lead_in(kind)))) return std::string(text);
  }
  const auto lead = npm_failure_lead_in(npm_failure_kind(text));
  if (lead.empty()) return std::string(text);
  return fmt::format("{}：{}", lead, text);
}

// Drops the lines that start with "npm http " after trimming and keeps the others with their
// newlines. For example, "npm http fetch …\nnpm error code E404\n" keeps only the second line.
// When nothing but blanks would remain, the whole input is returned.
std::string npm_error_lines(std::string_view stderr_text) {
  std::string kept;
  std::size_t at = 0;
  while (at < stderr_text.size()) {
    const auto end = stderr_text.find('\n', at);
    const auto line = stderr_text.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
    if (!platform::trim(line).starts_with("npm http ")) kept += line;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return platform::trim(kept).empty() ? std::string(stderr_text) : kept;
}

}  // namespace brelm::brelm_agent_core::dependencies
