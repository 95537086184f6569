/*
 * Locates Git, Node.js, Docker and Python by running candidate programs through run_probe and
 * parsing what they print. Each detect_ function tries stages in order: the program by name on the
 * search path, then each of the context's system prefixes, then tool-specific places (the private
 * ~/.local Node.js for Node; pyenv and conda for Python). A too-old or unparseable candidate
 * usually falls through to the next stage, while several prefix stages let their first answering
 * candidate decide. Node.js also needs a working npm beside it and no unfinished private install.
 */
#include <brelm_agent_core/dependencies/detection.hpp>

#include <brelm_agent_core/dependencies/node_install_record.hpp>

#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/paths.hpp>
#include <platform/run_command.hpp>
#include <platform/text.hpp>

#include <spdlog/spdlog.h>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Text after `prefix` up to the next white space, if `text` begins with `prefix`.
std::expected<std::string, DependencyError> token_after_prefix(std::string_view text,
                                                               std::string_view prefix) {
  // Both failures carry the whole text. With the prefix "git version ", the text "git version
  // 2.43.0" gives "2.43.0"; a text that does not start with the prefix, or has nothing after it,
  // is a VersionParse error.
  if (!text.starts_with(prefix)) {
    return std::unexpected(DependencyError::version_parse(fmt::format("无法解析版本输出: {}", text)));
  }
  auto toks = tokens(text.substr(prefix.size()));
  if (toks.empty()) {
    return std::unexpected(DependencyError::version_parse(fmt::format("无法解析版本: {}", text)));
  }
  return std::string(toks.front());
}

using platform::path_present;
using platform::path_text;

}  // namespace

// home is derived from env before env is moved into the context; swapping these two lines would
// read a moved-from environment.
ProbeContext ProbeContext::for_user(platform::Environment env) {
  ProbeContext ctx;
  ctx.home = platform::home_dir(env);
  ctx.env = std::move(env);
  return ctx;
}

// Runs one program with the context's environment and time limit and flattens the result.
// finished, text and error_text are set only when the command ran to its end, and success is the
// command's own success.
asio::awaitable<ProbeOutcome> run_probe(const ProbeContext& ctx, std::string program,
                                        std::vector<std::string> args) {
  platform::CommandSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = ctx.env.vars();
  spec.time_limit = ctx.probe_time_limit;
  auto out = co_await platform::run_command(std::move(spec));
  ProbeOutcome probe;
  if (!out) {
    // Only a spawn failure counts as not started. A time-out or other run error means the program
    // started but did not finish, and error keeps the detail.
    probe.started = out.error().kind != platform::RunCommandError::Kind::SpawnFailed;
    probe.timed_out = out.error().kind == platform::RunCommandError::Kind::TimedOut;
    probe.error = out.error().detail;
    co_return probe;
  }
  probe.started = true;
  probe.finished = true;
  probe.success = out->success();
  probe.text = out->stdout_text();
  probe.error_text = out->stderr_text();
  co_return probe;
}

std::vector<std::string> probe_args(const char* a) { return {a}; }
std::vector<std::string> probe_args(const char* a, const char* b) { return {a, b}; }

// With no PATH variable, the lookup gets an empty search list.
std::optional<fs::path> which_path(const ProbeContext& ctx, std::string_view name) {
  auto path = ctx.env.get("PATH");
  return platform::find_executable(name, path ? std::string_view(*path) : std::string_view{});
}

// The private install lives under home/.local, so its node is home/.local/bin/node.
fs::path local_node_dir(const ProbeContext& ctx) { return ctx.home / ".local"; }
fs::path local_node_path(const ProbeContext& ctx) { return local_node_dir(ctx) / "bin" / "node"; }

asio::awaitable<std::expected<std::string, DependencyError>> node_version_at(const ProbeContext& ctx,
                                                                             fs::path path) {
  auto probe = co_await run_probe(ctx, path.string(), probe_args("--version"));
  // A node that cannot start yields its spawn error. One that ran but failed yields its detail, or
  // a fixed message when there is none.
  if (!probe.started) co_return std::unexpected(DependencyError::command_failed(probe.error));
  if (!probe.success) {
    co_return std::unexpected(DependencyError::command_failed(
        probe.error.empty() ? "node --version failed" : probe.error));
  }
  co_return node_version_from_output(probe.text);
}

namespace {

// The private install while an installation's merge into it has not ended: half of it may be in
// place (node without npm's files), so it is no installed Node.js.
bool is_unfinished_local_install(const ProbeContext& ctx, const fs::path& node) {
  // Applies only while the private install is marked unfinished. The private node is matched by
  // equal path or, through equivalent, by another path to the same file; an error from equivalent
  // counts as a different file.
  if (!node_install_unfinished(local_node_dir(ctx))) return false;
  std::error_code ec;
  return node == local_node_path(ctx) || fs::equivalent(node, local_node_path(ctx), ec);
}

// Whether the npm beside `node` answers "--version"; npm's start line looks node up on PATH, so
// the node's folder leads it.
asio::awaitable<bool> npm_answers_beside(const ProbeContext& ctx, const fs::path& node) {
  const fs::path npm = node.parent_path() / "npm";
  bool answers = false;
  if (path_present(npm)) {
    ProbeContext beside = ctx;
    const auto path = ctx.env.get("PATH").value_or("");
    // The node's folder goes first: with node at /opt/n/bin/node and PATH "/usr/bin", npm runs
    // with "/opt/n/bin", the separator, then "/usr/bin". An empty PATH gives the folder alone.
    beside.env.set("PATH", path.empty() ? node.parent_path().string()
                                        : node.parent_path().string() + platform::kPathListSeparator + path);
    auto probe = co_await run_probe(beside, npm.string(), probe_args("--version"));
    answers = probe.success;
  }
  // Logged both for a missing npm and for one that fails or cannot start.
  if (!answers) SPDLOG_WARN("Node.js at {} has no npm beside it that answers", path_text(node));
  co_return answers;
}

// Node.js counts as installed only as a whole: node and the npm beside it both answer, and no
// installation is still moving it into place.
asio::awaitable<bool> usable_node(const ProbeContext& ctx, const fs::path& node) {
  if (is_unfinished_local_install(ctx, node)) {
    SPDLOG_WARN("Node.js at {} is still being installed", path_text(node));
    co_return false;
  }
  co_return co_await npm_answers_beside(ctx, node);
}

}  // namespace

// Checks home/.local/bin/node only. Missing or unusable is NodeNotFound, and a node that will not
// report its version returns that error. The version is not compared with any minimum here.
asio::awaitable<std::expected<DetectedNode, DependencyError>> detect_local_node(const ProbeContext& ctx) {
  auto path = local_node_path(ctx);
  if (!path_present(path)) co_return std::unexpected(DependencyError::node_not_found());
  auto version = co_await node_version_at(ctx, path);
  if (!version) co_return std::unexpected(version.error());
  const bool usable = co_await usable_node(ctx, path);
  if (!usable) co_return std::unexpected(DependencyError::node_not_found());
  SPDLOG_INFO("Found local Node.js: v{} at {}", *version, path_text(path));
  co_return DetectedNode{*version, path};
}

std::expected<std::string, DependencyError> parse_git_version(std::string_view text) {
  return token_after_prefix(text, "git version ");
}

std::expected<std::string, DependencyError> parse_docker_version(std::string_view text) {
  auto v = token_after_prefix(text, "Docker version ");
  // Trailing commas are stripped, so "Docker version 24.0.7, build afdd53b" gives "24.0.7".
  if (v) {
    while (!v->empty() && v->back() == ',') v->pop_back();
  }
  return v;
}

// Scans line by line for the first line starting with "Python " and returns the trimmed rest, so
// "Python 3.11.4" gives "3.11.4". No such line is a VersionParse error.
std::expected<std::string, DependencyError> parse_python_version(std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    const auto nl = text.find('\n', pos);
    // For the last line, a length of npos takes the rest of the text.
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.starts_with("Python ")) return std::string(platform::trim(line.substr(7)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::unexpected(DependencyError::version_parse(fmt::format("无法解析版本输出: {}", text)));
}

// Compares the numeric parts of both strings with compare_parts. A version equal to the minimum
// passes, and either side with no numeric parts is a VersionParse error naming the version.
std::expected<bool, DependencyError> git_meets_minimum(std::string_view minimum, std::string_view version) {
  auto want = numeric_parts(minimum);
  auto have = numeric_parts(version);
  if (want.empty() || have.empty()) {
    return std::unexpected(DependencyError::version_parse(fmt::format("无效版本号: {}", version)));
  }
  if (compare_parts(have, want) < 0) {
    SPDLOG_WARN("Git version {} is below minimum required {}", version, minimum);
    return false;
  }
  return true;
}

namespace {

// A version that parse_release_version rejects is a VersionParse error holding the version text.
// Below the minimum is false with a warning; equal or above is true.
std::expected<bool, DependencyError> release_meets_minimum(std::string_view tool,
                                                           const ReleaseVersion& minimum,
                                                           std::string_view version) {
  auto have = parse_release_version(version);
  if (!have) return std::unexpected(DependencyError::version_parse(std::string(version)));
  if (compare_release(*have, minimum) < 0) {
    SPDLOG_WARN("{} version {} is below minimum required {}", tool, version, minimum.text);
    return false;
  }
  return true;
}

}  // namespace

std::expected<bool, DependencyError> node_meets_minimum(const ReleaseVersion& minimum, std::string_view version) {
  return release_meets_minimum("Node.js", minimum, version);
}

std::expected<bool, DependencyError> python_meets_minimum(const ReleaseVersion& minimum,
                                                          std::string_view version) {
  return release_meets_minimum("Python", minimum, version);
}

// Matched by substring, with Xcode's command-line tools first: "/opt/homebrew/bin/git" gives
// "other" and "/usr/bin/git" gives "system".
std::string git_location(std::string_view path) {
  if (path.find("/Library/Developer/CommandLineTools/") != std::string_view::npos) return "xcode";
  if (path.find("/opt/homebrew/") != std::string_view::npos ||
      path.find("/usr/local/") != std::string_view::npos) {
    return "other";
  }
  return "system";
}

// Git on the search path wins if it parses and meets the minimum. One that fails, is too old or
// cannot be located falls through to the prefixes.
asio::awaitable<CheckOutcome> detect_git(const ProbeContext& ctx, std::string minimum) {
  // Search path first.
  if (auto probe = co_await run_probe(ctx, "git", probe_args("--version")); probe.success) {
    if (auto version = parse_git_version(probe.text)) {
      if (auto path = which_path(ctx, "git")) {
        auto text = path_text(*path);
        SPDLOG_INFO("Found Git in PATH: v{} at {}", *version, text);
        auto ok = git_meets_minimum(minimum, *version);
        // A version without numeric parts ends the whole check with an error instead of falling
        // through.
        if (!ok) co_return std::unexpected(ok.error());
        if (*ok) co_return DependencyCheckResult::found_at(*version, *path, git_location(text));
      }
    }
  }
  // Then the first usable Git under the system prefixes; its verdict is final.
  for (const auto& prefix : ctx.system_prefixes) {
    auto candidate = prefix / "bin" / "git";
    if (!path_present(candidate)) continue;
    auto probe = co_await run_probe(ctx, candidate.string(), probe_args("--version"));
    if (!probe.success) continue;
    auto version = parse_git_version(probe.text);
    if (!version) continue;
    SPDLOG_DEBUG("Found Git at {}: v{}", path_text(candidate), *version);
    auto ok = git_meets_minimum(minimum, *version);
    if (!ok) co_return std::unexpected(ok.error());
    if (*ok) co_return DependencyCheckResult::found_at(*version, candidate, "system");
    // The first prefix whose git answers with a parseable version decides: too old gives not
    // found, and later prefixes are not tried.
    co_return DependencyCheckResult::not_found();
  }
  co_return DependencyCheckResult::not_found();
}

// On the search path, the version must meet the minimum and the node must be usable; otherwise the
// prefixes and then the private install are tried.
asio::awaitable<CheckOutcome> detect_node(const ProbeContext& ctx, ReleaseVersion minimum) {
  if (auto probe = co_await run_probe(ctx, "node", probe_args("--version")); probe.success) {
    auto version = node_version_from_output(probe.text);
    if (auto path = which_path(ctx, "node")) {
      SPDLOG_INFO("Found Node.js in PATH: v{} at {}", version, path_text(*path));
      auto ok = node_meets_minimum(minimum, version);
      if (!ok) co_return std::unexpected(ok.error());
      if (*ok) {
        const bool usable = co_await usable_node(ctx, *path);
        if (usable) co_return DependencyCheckResult::found_at(version, *path, "system");
      }
    }
  }
  for (const auto& prefix : ctx.system_prefixes) {
    auto candidate = prefix / "bin" / "node";
    if (!path_present(candidate)) continue;
    auto version = co_await node_version_at(ctx, candidate);
    if (!version) continue;
    SPDLOG_DEBUG("Found Node.js at {}: v{}", path_text(candidate), *version);
    auto ok = node_meets_minimum(minimum, *version);
    if (!ok) co_return std::unexpected(ok.error());
    // A too-old prefix node ends the prefix scan and moves on to the private install, while an
    // unusable one lets the next prefix be tried.
    if (!*ok) break;
    const bool usable = co_await usable_node(ctx, candidate);
    if (usable) co_return DependencyCheckResult::found_at(*version, candidate, "system");
  }
  auto local = co_await detect_local_node(ctx);
  // Any failure of the private install, errors included, reads as not found.
  if (!local) co_return DependencyCheckResult::not_found();
  auto ok = node_meets_minimum(minimum, local->version);
  if (!ok) co_return std::unexpected(ok.error());
  if (*ok) co_return DependencyCheckResult::found_at(local->version, local->path, "local");
  co_return DependencyCheckResult::not_found();
}

namespace {

// Whether the Docker engine answers; an error when "docker" cannot be started at all.
asio::awaitable<std::expected<bool, DependencyError>> docker_is_running(const ProbeContext& ctx) {
  // Started but failing means the engine is not running; only a spawn failure is an error.
  auto probe = co_await run_probe(ctx, "docker", probe_args("info"));
  if (!probe.started) co_return std::unexpected(DependencyError::command_failed(probe.error));
  co_return probe.success;
}

}  // namespace

asio::awaitable<CheckOutcome> detect_docker(const ProbeContext& ctx) {
  // The Docker Desktop folder only picks the reported flavour, and it is checked once for both
  // stages.
  const bool desktop = path_present(ctx.docker_desktop_dir);
  if (auto probe = co_await run_probe(ctx, "docker", probe_args("--version")); probe.success) {
    if (auto version = parse_docker_version(probe.text)) {
      if (auto path = which_path(ctx, "docker")) {
        const std::string flavour = desktop ? "docker-desktop" : "other";
        // On the search path, a docker that cannot start "info" falls through to the prefixes, but
        // one whose engine does not answer is still found.
        if (auto running = co_await docker_is_running(ctx)) {
          SPDLOG_INFO("Found Docker: v{} at {} ({}, running: {})", *version, path_text(*path), flavour,
                       *running ? "true" : "false");
          co_return DependencyCheckResult::found_at(*version, *path, flavour);
        }
      }
    }
  }
  for (const auto& prefix : ctx.system_prefixes) {
    auto candidate = prefix / "bin" / "docker";
    if (!path_present(candidate)) continue;
    auto probe = co_await run_probe(ctx, candidate.string(), probe_args("--version"));
    if (!probe.success) continue;
    auto version = parse_docker_version(probe.text);
    if (!version) continue;
    SPDLOG_DEBUG("Found Docker at {}: v{}", path_text(candidate), *version);
    // In the prefix stage, the first candidate that reports a version decides. It is found whether
    // or not the engine answers, and not found when "docker info" cannot start. Here the
    // non-desktop flavour is docker-engine rather than other.
    auto running = co_await docker_is_running(ctx);
    if (!running) co_return DependencyCheckResult::not_found();
    co_return DependencyCheckResult::found_at(*version, candidate,
                                              desktop ? "docker-desktop" : "docker-engine");
  }
  co_return DependencyCheckResult::not_found();
}

asio::awaitable<CheckOutcome> detect_python(const ProbeContext& ctx, ReleaseVersion minimum) {
  // The verdict of one stage: found, an error, or on to the next stage.
  auto judge = [&](const std::string& version, const fs::path& path,
                   std::string label) -> std::optional<CheckOutcome> {
    auto ok = python_meets_minimum(minimum, version);
    if (!ok) return CheckOutcome(std::unexpected(ok.error()));
    if (*ok) return CheckOutcome(DependencyCheckResult::found_at(version, path, std::move(label)));
    return std::nullopt;
  };

  // 1. Search path: python3, or python when python3 starts but fails.
  {
    std::optional<std::string> name;
    // python is tried only when python3 started but failed; a python3 that cannot be spawned skips
    // straight to pyenv.
    ProbeOutcome probe = co_await run_probe(ctx, "python3", probe_args("--version"));
    if (probe.success) {
      name = "python3";
    } else if (probe.started) {
      probe = co_await run_probe(ctx, "python", probe_args("--version"));
      if (probe.success) name = "python";
    }
    if (name) {
      if (auto version = parse_python_version(probe.text)) {
        if (auto path = which_path(ctx, *name)) {
          if (auto v = judge(*version, *path, "system")) co_return std::move(*v);
        }
      }
    }
  }
  // 2. pyenv.
  if (auto probe = co_await run_probe(ctx, "pyenv", probe_args("global")); probe.success) {
    // The trimmed output of "pyenv global" names the version folder: "3.11.4" under the default
    // root gives home/.pyenv/versions/3.11.4/bin/python3. PYENV_ROOT replaces the root when it is
    // set and non-empty.
    const std::string version_name(platform::trim(probe.text));
    fs::path root = ctx.env.get_non_empty("PYENV_ROOT").value_or((ctx.home / ".pyenv").string());
    auto candidate = root / "versions" / version_name / "bin" / "python3";
    if (!version_name.empty() && path_present(candidate)) {
      auto run = co_await run_probe(ctx, candidate.string(), probe_args("--version"));
      // Only a start is required here, so the output is parsed even when the interpreter exits
      // unsuccessfully.
      if (run.started) {
        if (auto version = parse_python_version(run.text)) {
          if (auto v = judge(*version, candidate, "pyenv")) co_return std::move(*v);
        }
      }
    }
  }
  // 3. conda.
  if (auto probe = co_await run_probe(ctx, "conda", probe_args("info", "--envs")); probe.success) {
    std::optional<fs::path> prefix;
    // conda must first answer "info --envs". The prefix is then CONDA_PREFIX, else home/anaconda3,
    // else home/miniconda3.
    if (auto p = ctx.env.get_non_empty("CONDA_PREFIX")) {
      prefix = fs::path(*p);
    } else if (path_present(ctx.home / "anaconda3")) {
      prefix = ctx.home / "anaconda3";
    } else if (path_present(ctx.home / "miniconda3")) {
      prefix = ctx.home / "miniconda3";
    }
    if (prefix && path_present(*prefix / "bin" / "python3")) {
      auto candidate = *prefix / "bin" / "python3";
      auto run = co_await run_probe(ctx, candidate.string(), probe_args("--version"));
      if (run.started) {
        if (auto version = parse_python_version(run.text)) {
          if (auto v = judge(*version, candidate, "conda")) co_return std::move(*v);
        }
      }
    }
  }
  // 4. Versioned interpreters under the system prefixes; the first that answers decides.
  for (const auto& prefix : ctx.system_prefixes) {
    // Each prefix is searched for these three names in order. The first that answers with a
    // parseable version ends the search, and a too-old one gives not found.
    static constexpr const char* kVersioned[] = {"python3.9", "python3.10", "python3.11"};
    for (const char* exe : kVersioned) {
      auto candidate = prefix / "bin" / exe;
      if (!path_present(candidate)) continue;
      auto run = co_await run_probe(ctx, candidate.string(), probe_args("--version"));
      if (!run.success) continue;
      auto version = parse_python_version(run.text);
      if (!version) continue;
      SPDLOG_DEBUG("Found Python at {}: v{}", path_text(candidate), *version);
      if (auto v = judge(*version, candidate, "system")) co_return std::move(*v);
      co_return DependencyCheckResult::not_found();
    }
  }
  co_return DependencyCheckResult::not_found();
}

}  // namespace brelm::brelm_agent_core::dependencies
