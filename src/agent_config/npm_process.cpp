/*
 * Runs npm or pnpm as a child process with bounded fetch retries, npm's log level fixed, output
 * tails capped and secrets masked. set_npm_setting writes one setting after deleting every other
 * spelling of it, and bound_fetches applies the four fetch bounds under a prefix. run_npm applies
 * these to its own spec, runs platform::run_command, and masks secrets from the run's environment
 * in whatever output comes back. On a time-out it also attaches npm's last lines. run_npm_global
 * takes the per-package lock before calling run_npm, and npm_unpack_failure finds write failures
 * that npm reports with a zero exit.
 */
#include <agent_config/npm_process.hpp>

#include <agent_config/package_lock.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brelm::agent_config {

// Keys are compared lowercased with "-" turned to "_". NPM_CONFIG_FETCH-RETRIES and
// npm_config_fetch_retries are both deleted, then the value is stored under `key` exactly as
// given.
void set_npm_setting(std::map<std::string, std::string>& env, std::string_view key, std::string value) {
  std::erase_if(env, [&](const auto& entry) {
    std::string k = platform::ascii_lower(entry.first);
    std::ranges::replace(k, '-', '_');
    return k == key;
  });
  env[std::string(key)] = std::move(value);
}

namespace {

// The fetch bounds as settings named `prefix`<name> (npm_config_ or pnpm_config_).
void bound_fetches(std::map<std::string, std::string>& env, std::string_view prefix, std::chrono::milliseconds limit) {
  // With prefix "pnpm_config_", "fetch_retries" is written as pnpm_config_fetch_retries, and
  // likewise for the other three.
  const auto set = [&](std::string_view name, std::string value) {
    set_npm_setting(env, std::string(prefix) + std::string(name), std::move(value));
  };
  set("fetch_retries", std::string(kNpmFetchRetries));
  set("fetch_retry_mintimeout", std::string(kNpmFetchRetryMinTimeoutMs));
  set("fetch_retry_maxtimeout", std::string(kNpmFetchRetryMaxTimeoutMs));
  set("fetch_timeout", std::to_string(std::max<std::int64_t>(1, limit.count() / 3)));
}

}  // namespace

void bound_npm_fetches(std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  bound_fetches(env, "npm_config_", limit);
}

std::string NpmRunError::last_output_note() const {
  return last_lines.empty() ? std::string() : fmt::format("; npm 最后输出: {}", last_lines);
}

std::string npm_last_lines(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  // Standard error is preferred. Standard output is used only when standard error is empty.
  const std::string text = platform::decode_utf8_lossy(stderr_bytes.empty() ? stdout_bytes : stderr_bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    auto line = platform::trim(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    // Lines are trimmed and blank ones dropped, so spacing lines never take one of the five
    // places.
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  constexpr std::size_t kKept = 5;
  // Eight kept lines lose the first three, leaving the last five in order.
  if (lines.size() > kKept) lines.erase(lines.begin(), lines.end() - kKept);
  // Masking runs on the joined text, so a secret that spans the " | " joins is not matched.
  return shared_types::mask_text(fmt::format("{}", fmt::join(lines, " | ")));
}

std::string npm_unpack_failure(std::string_view output) {
  const std::string text = platform::decode_utf8_lossy(output);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = platform::trim(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    // Its request lines may name anything (a package called enospc); they never report a write.
    if (!line.starts_with("npm http") &&
        (line.find("TAR_ENTRY_ERROR") != std::string_view::npos || line.find("ENOSPC") != std::string_view::npos ||
         platform::ascii_lower(line).find("no space left on device") != std::string::npos)) {
      // The first matching line is returned and later lines are not read.
      return shared_types::mask_text(line);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

namespace {

// The secrets npm is given (a registry's credentials, any secret-named variable of its
// environment), masked wherever its output shows them: that output goes to error texts and the
// log, and the words around a value printed bare name nothing.
void mask_given_secrets(const std::map<std::string, std::string>& env, std::string& out, std::string& err) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : env) {
    // Only values of variables whose names is_secret_key accepts are collected, whatever their
    // contents.
    if (shared_types::is_secret_key(name)) shared_types::add_given_secret(secrets, value);
  }
  for (const auto& secret : secrets) {
    const auto mask = shared_types::mask_secret(secret);
    for (std::string* bytes : {&out, &err}) {
      // The search resumes just past the inserted mask, so a mask that itself contains the secret
      // is never matched again.
      for (auto at = bytes->find(secret); at != std::string::npos; at = bytes->find(secret, at + mask.size())) {
        bytes->replace(at, secret.size(), mask);
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm(platform::CommandSpec spec,
                                                                                 NpmClient client) {
  // npm_config_ bounds are set for both clients. pnpm also gets the pnpm_config_ copies.
  bound_npm_fetches(spec.env, spec.time_limit);
  if (client == NpmClient::Pnpm) {
    bound_fetches(spec.env, "pnpm_config_", spec.time_limit);
  } else {
    // Only npm gets the log level. pnpm keeps its own.
    set_npm_setting(spec.env, "npm_config_loglevel", std::string(kNpmLogLevel));
  }
  spec.keep_stderr_tail = kNpmStderrKept;
  spec.keep_stdout_tail = kNpmStdoutKept;
  // The environment is copied before spec is moved into run_command, because masking needs it
  // afterwards.
  const auto env = spec.env;
  auto out = co_await platform::run_command(std::move(spec));
  if (!out) {
    auto& e = out.error();
    // Output carried by a failed run is masked too, since it goes into the last lines below.
    mask_given_secrets(env, e.stdout_bytes, e.stderr_bytes);
    NpmRunError error{e.kind, std::move(e.detail), {}};
    // Only a time-out gets npm's last lines. Other failures carry just the detail.
    if (error.timed_out()) error.last_lines = npm_last_lines(e.stdout_bytes, e.stderr_bytes);
    co_return std::unexpected(std::move(error));
  }
  mask_given_secrets(env, out->stdout_bytes, out->stderr_bytes);
  co_return std::move(*out);
}

std::vector<std::string> global_npm_args(std::string_view verb, std::string target) {
  return {std::string(verb), "-g", std::move(target)};
}

boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm_global(platform::CommandSpec spec,
                                                                                        std::string package,
                                                                                        NpmClient client) {
  // The "npm:" prefix keeps this key apart from the "ensure:" key, so ensure_installed can hold
  // its lock while the install takes this one for the same package.
  auto guard = co_await lock_package("npm:" + package);
  co_return co_await run_npm(std::move(spec), client);
}

}  // namespace brelm::agent_config
