/*
 * Writes npm's fetch retry and timeout settings into one run's environment. Before each setting is
 * written, every existing entry naming it is deleted, whatever its case and whether it uses "-" or
 * "_".
 */
#include <agent_config/npm_bounds.hpp>

#include <platform/text.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace brelm::agent_config {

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
      std::string k = platform::ascii_lower(entry.first);
      std::ranges::replace(k, '-', '_');
      return k == key;
    });
    env[key] = value;
  }
}

}  // namespace brelm::agent_config
