#include <brelm_agent_core/dependencies/npm_run.hpp>

#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <regex>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::string NpmRunError::last_output_note() const {
  return last_lines.empty() ? std::string() : fmt::format("; npm 最后输出: {}", last_lines);
}

std::string npm_last_lines(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string text = platform::decode_utf8_lossy(stderr_bytes.empty() ? stdout_bytes : stderr_bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    auto line = platform::trim(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  constexpr std::size_t kKept = 5;
  if (lines.size() > kKept) lines.erase(lines.begin(), lines.end() - kKept);
  return shared_types::mask_text(fmt::format("{}", fmt::join(lines, " | ")));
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

NpmFailureKind npm_failure_kind(std::string_view text) {
  // The program's own limit first: npm's last lines that follow may name anything.
  static const std::regex own_timeout("超时\\(\\d+m?s\\)");
  if (std::regex_search(text.begin(), text.end(), own_timeout)) return NpmFailureKind::TimedOut;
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
  if (contains_any(text, {"ECONNREFUSED", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "EHOSTUNREACH",
                          "ENETUNREACH", "ERR_SOCKET_TIMEOUT"}) ||
      contains_any(low, {"network timeout"})) {
    return NpmFailureKind::Unreachable;
  }
  return NpmFailureKind::Other;
}

std::string_view npm_failure_lead_in(NpmFailureKind kind) {
  switch (kind) {
    case NpmFailureKind::NotInRegistry: return "npm registry 中没有这个包";
    case NpmFailureKind::Unreachable: return "无法连接 npm registry";
    case NpmFailureKind::Certificate: return "npm registry 的证书校验失败";
    case NpmFailureKind::NoSpace: return "磁盘空间不足";
    case NpmFailureKind::Permission: return "没有所需的文件权限";
    case NpmFailureKind::TimedOut:
    case NpmFailureKind::Other: return {};
  }
  return {};
}

std::string explain_npm_failure(std::string_view text) {
  const auto lead = npm_failure_lead_in(npm_failure_kind(text));
  if (lead.empty()) return std::string(text);
  return fmt::format("{}：{}", lead, text);
}

}  // namespace brelm::brelm_agent_core::dependencies
