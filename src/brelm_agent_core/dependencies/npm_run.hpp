#pragma once
// The one npm runner of the program. Every npm command of the dependencies (the global tools, the
// private prefix, the registry query) runs through NpmRunner, so that they cannot drift apart:
// - the runtime it runs on: npm on the search path, the npm beside a chosen node, or the program's
//   own runtime (its npm, or node with npm's entry script and npm's cache and log folders);
// - the registry chosen (npm_registry_for_runs), passed where npm fetches, its credentials never on
//   npm's command line (npm_registry_access);
// - npm's own fetch retries bounded well inside the run's time limit, and npm's last lines when
//   the limit ends it all the same (agent_config/npm_process.hpp: the agent installer below runs
//   npm through the same function, since it sits on a lower floor);
// - the guard that keeps two installations out of one npm tree (lock_npm_prefix);
// - the stages an installation reports (NpmProgress);
// - the Chinese lead-in that names the kind of failure npm's text reports.
#include <agent_config/npm_process.hpp>
#include <brelm_agent_core/dependencies/npm_registry.hpp>
#include <brelm_agent_core/dependencies/runtime_locations.hpp>
#include <platform/async_mutex.hpp>
#include <platform/environment.hpp>
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// Steps of an installation as the user hears of them: a stage ("waiting", "resolve", "pack",
// "install", "fallback", "done", "failed") and a message.
using NpmProgress = std::function<void(std::string_view stage, std::string_view message)>;

// The lock of one npm tree (a prefix folder, or kGlobalNpmPrefix for npm's global tree), shared by
// everything in the process that runs npm there. Held for a whole installation; `progress` hears
// "waiting" first when someone else holds it.
using NpmPrefixGuard = platform::AsyncMutex::Guard;
inline constexpr std::string_view kGlobalNpmPrefix = "global";
boost::asio::awaitable<NpmPrefixGuard> lock_npm_prefix(std::string prefix, NpmProgress progress = {});
// The same lock when it is free now; an empty guard when someone holds it.
NpmPrefixGuard try_lock_npm_prefix(const std::string& prefix);
// The lock of a prefix's tree while it changes in place (a settle of what a killed installation
// left, the swap of a stage): held for renames only, never across an npm run. A check waits for it,
// so that it never reads a tree half swapped or half undone.
boost::asio::awaitable<NpmPrefixGuard> lock_npm_tree(std::string prefix);
// How many wait for that lock right now (for tests).
std::size_t npm_tree_waiters(const std::string& prefix);

// The registry every npm run of one operation uses: resolve_npm_registry's choice when it is an
// http(s) address without blanks or control characters, else an error that names it (masked and
// escaped), so that no configured text reaches npm's arguments or the log as anything but an address.
std::expected<std::string, std::string> npm_registry_for_runs(const platform::Environment& env,
                                                              const StoreStringReader& store);

// A registry as npm is told it: the address without its user-info, its path ending in "/", for
// npm's arguments (which every local user can read through ps, and npm writes into its debug
// log); and the credentials the user-info held, as the environment variable that gives them to
// npm for that registry alone (npm_config_//host[:port]/path/:_auth, Basic credentials in base64).
// An address that is no URL, or holds no user-info, is passed as it is, without credentials.
struct NpmRegistryAccess {
  std::string address;
  std::optional<std::pair<std::string, std::string>> credentials;
};
NpmRegistryAccess npm_registry_access(std::string_view registry);

// How npm is started and where it fetches from.
struct NpmRunner {
  std::string program = "npm";         // npm, or node when it runs npm's entry script
  std::vector<std::string> lead_args;  // npm's entry script when node runs it
  std::map<std::string, std::string> env;  // the whole environment block of every run
  std::string registry;                // passed by with_registry

  // `npm <args>`, ended with its process group after `limit`, npm's fetches bounded inside it. The
  // credentials of `registry`, and of any "--registry" argument, reach npm through the run's
  // environment; the arguments name the registries without them.
  boost::asio::awaitable<std::expected<platform::CommandOutput, agent_config::NpmRunError>> run(
      std::vector<std::string> args, std::chrono::milliseconds limit) const;
  // The command `run` runs, for the paths that run npm themselves (agent_config::run_npm_global).
  platform::CommandSpec spec(std::vector<std::string> args, std::chrono::milliseconds limit) const;
  // `args` followed by "--registry" and the registry's address (without its credentials).
  std::vector<std::string> with_registry(std::vector<std::string> args) const;

  // The npm on `env`'s PATH, or the "npm" beside `node_path` (whose folder then leads PATH, since
  // npm's own start line looks node up there).
  static NpmRunner on_path(const platform::Environment& env, const std::optional<std::filesystem::path>& node_path,
                           std::string registry);
  // The program's own runtime's npm command, run as it is, with the runtime's folders leading PATH.
  static std::expected<NpmRunner, std::string> runtime_npm(const RuntimeLocations& at,
                                                           const platform::Environment& env, std::string registry);
  // The program's own runtime through node and npm's entry script when the runtime has one (else
  // `npm_path` itself), with PATH = `path_value`, npm's cache and log folders under
  // `local_cache_dir` (created here) and the analytics, fund and audit switches off. Errors: the
  // runtime's, "创建 npm cache 目录失败: {}", "创建 npm 日志目录失败: {}". `label` names the step in
  // the log lines.
  static std::expected<NpmRunner, std::string> runtime_cli(const RuntimeLocations& at,
                                                           const platform::Environment& env,
                                                           const std::filesystem::path& local_cache_dir,
                                                           std::string npm_path, std::string path_value,
                                                           std::string_view label);
};

// "{label} 启动失败: {}", npm_timeout_message(label, ...) or "{label} 执行失败: {}".
std::string npm_run_failure_text(std::string_view label, std::chrono::milliseconds limit, const agent_config::NpmRunError& e);

// "{what} 超时({N}s)，请检查 npm registry/网络连通性" and the error's last-output note.
std::string npm_timeout_message(std::string_view what, std::chrono::milliseconds limit, const agent_config::NpmRunError& e);

// The kinds of npm failure the user is told apart, recognised from npm's output (or from the
// program's own time-out text, "超时(Ns)").
enum class NpmFailureKind {
  NotInRegistry,
  Unreachable,
  Interrupted,  // connected, then the transfer was cut off (ECONNRESET, "network aborted")
  Stalled,      // connected, then no data came for npm's idle limit (EIDLETIMEOUT)
  TimedOut,
  Certificate,
  NoSpace,
  Permission,
  Refused,      // the registry wants other credentials (E401, E403)
  ServerError,  // the registry answered with a server error (E5xx) after npm's retries
  Other
};
NpmFailureKind npm_failure_kind(std::string_view text);

// The Chinese lead-in of a kind; empty for Other and for TimedOut, whose own text already leads
// with what timed out.
std::string_view npm_failure_lead_in(NpmFailureKind kind);

// "{lead-in}：{text}" (a full-width colon, which npm never writes, so the page can tell the lead-in
// from npm's own text); `text` unchanged when its kind has no lead-in, or when it already begins
// with a lead-in (one the program's own step put there).
std::string explain_npm_failure(std::string_view text);

// npm's standard error as a failure shows it: without its request lines ("npm http fetch GET 200
// <url> 12ms", logged at the http level every run uses), which come first and name no error. The
// other lines stay exactly as npm wrote them; all of it when nothing else is left.
std::string npm_error_lines(std::string_view stderr_text);

}  // namespace brelm::brelm_agent_core::dependencies
