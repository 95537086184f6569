#include <brelm_agent_core/dependencies/npm_run.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") + 1 - b);
}

}  // namespace

void bound_npm_fetches(std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  const std::array<std::pair<std::string, std::string>, 4> bounds{{
      {"npm_config_fetch_retries", std::string(kNpmFetchRetries)},
      {"npm_config_fetch_retry_mintimeout", std::string(kNpmFetchRetryMinTimeoutMs)},
      {"npm_config_fetch_retry_maxtimeout", std::string(kNpmFetchRetryMaxTimeoutMs)},
      {"npm_config_fetch_timeout", std::to_string(std::max<std::int64_t>(1, limit.count() / 3))},
  }};
  for (const auto& [key, value] : bounds) {
    // npm takes its settings from the environment whatever their case, and "-" for "_".
    std::erase_if(env, [&](const auto& entry) {
      std::string k = lower(entry.first);
      std::ranges::replace(k, '-', '_');
      return k == key;
    });
    env[key] = value;
  }
}

std::string NpmRunError::last_output_note() const {
  return last_lines.empty() ? std::string() : fmt::format("; npm 最后输出: {}", last_lines);
}

std::string npm_last_lines(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string text = platform::decode_utf8_lossy(stderr_bytes.empty() ? stdout_bytes : stderr_bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    auto line = trim(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  constexpr std::size_t kKept = 5;
  if (lines.size() > kKept) lines.erase(lines.begin(), lines.end() - kKept);
  return fmt::format("{}", fmt::join(lines, " | "));
}

boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm(platform::CommandSpec spec) {
  bound_npm_fetches(spec.env, spec.time_limit);
  auto out = co_await platform::run_command(std::move(spec));
  if (!out) {
    auto& e = out.error();
    NpmRunError error{e.kind, std::move(e.detail), {}};
    if (error.timed_out()) error.last_lines = npm_last_lines(e.stdout_bytes, e.stderr_bytes);
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*out);
}

std::string npm_timeout_message(std::string_view what, std::chrono::milliseconds limit, const NpmRunError& e) {
  const std::string span = limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                      : fmt::format("{}ms", limit.count());
  return fmt::format("{} 超时({})，请检查 npm registry/网络连通性{}", what, span, e.last_output_note());
}

}  // namespace brelm::brelm_agent_core::dependencies
