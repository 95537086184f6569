#pragma once
// The bounds every npm run of the program shares: npm's own fetch retries end well inside the run's
// time limit, so npm gives up with its own error (a silent registry's "network timeout", a
// certificate or DNS failure) before the limit ends it and hides the reason. Kept at the lowest
// floor that runs npm, the agent installer's, so every npm run above takes them from here.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace brelm::agent_config {

// One retry, 1 to 5 s after the first attempt; each request at most a third of the run's limit.
inline constexpr std::string_view kNpmFetchRetries = "1";
inline constexpr std::string_view kNpmFetchRetryMinTimeoutMs = "1000";
inline constexpr std::string_view kNpmFetchRetryMaxTimeoutMs = "5000";

// Writes those limits into the environment of an npm run that may last at most `limit`. Any
// spelling of the same settings the environment already holds (npm reads them in any case) is
// replaced, so an inherited value cannot lift the bound.
void bound_npm_fetches(std::map<std::string, std::string>& env, std::chrono::milliseconds limit);

}  // namespace brelm::agent_config
