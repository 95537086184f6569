/*
 * Implements the dependency catalogue. It provides version parsers for simple command-line tools
 * and a generic ToolChecker that finds a program on the search path and parses its --version
 * output. Thin checkers hand Node.js, Git, Python and Docker to the detect_ functions along with
 * their minimum versions. catalogue_checkers builds all of them over one shared probe context.
 */
#include <brelm_agent_core/dependencies/checkers.hpp>

#include <platform/text.hpp>

#include <stdexcept>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

namespace {

std::unexpected<DependencyError> parse_error(std::string message) {
  return std::unexpected(DependencyError::version_parse(std::move(message)));
}

// Parses a built-in minimum version constant. A constant that fails to parse throws logic_error
// from the NodeChecker or PythonChecker constructor, so it never reaches a check.
ReleaseVersion literal_version(std::string_view text) {
  auto v = parse_release_version(text);
  if (!v) throw std::logic_error("bad version literal");
  return *v;
}

}  // namespace

// Takes the second token, so "curl 8.4.0 (...)" gives "8.4.0". Fewer than two tokens is a parse
// error.
std::expected<std::string, DependencyError> parse_curl_version(std::string_view output) {
  auto t = tokens(output);
  if (t.size() < 2) return parse_error("无法解析 cURL 版本");
  return std::string(t[1]);
}

std::expected<std::string, DependencyError> parse_cargo_version(std::string_view output) {
  auto t = tokens(output);
  if (t.size() < 2) return parse_error("无法解析 Rust 版本");
  return std::string(t[1]);
}

// Never fails: it returns the trimmed output with any "jq-" prefix removed, so "jq-1.7.1" gives
// "1.7.1" and empty output gives an empty string.
std::expected<std::string, DependencyError> parse_jq_version(std::string_view output) {
  std::string_view v = platform::trim(output);
  if (v.starts_with("jq-")) v.remove_prefix(3);
  return std::string(v);
}

std::expected<std::string, DependencyError> parse_ffmpeg_version(std::string_view output) {
  constexpr std::string_view kMarker = "version ";
  auto at = output.find(kMarker);
  if (at == std::string_view::npos) return parse_error("无法解析 FFmpeg 版本");
  auto rest = output.substr(at + kMarker.size());
  auto t = tokens(rest);
  return std::string(t.empty() ? rest : t.front());
}

std::expected<std::string, DependencyError> parse_pandoc_version(std::string_view output) {
  auto t = tokens(output);
  // Output whose first token contains "pandoc.exe" is not taken as a version report.
  if (t.empty() || t.front().find("pandoc.exe") != std::string_view::npos) {
    return parse_error("无法解析 Pandoc 版本");
  }
  // "pandoc 3.1.9" names the program first; the version is the number after it.
  if (t.front() == "pandoc" && t.size() >= 2) return std::string(t[1]);
  return std::string(t.front());
}

// A program missing from the search path is not found. One that could not start, or that failed
// with an error detail such as a time-out, is CommandFailed. One that ran and exited
// unsuccessfully without detail is not found. Otherwise the result is the parser's version or its
// parse error.
asio::awaitable<CheckOutcome> ToolChecker::check() const {
  const auto path = which_path(*ctx_, name_);
  if (!path) co_return DependencyCheckResult::not_found();
  auto probe = co_await run_probe(*ctx_, path->string(), probe_args("--version"));
  if (!probe.started || (!probe.success && !probe.error.empty())) {
    co_return std::unexpected(DependencyError::command_failed(probe.error));
  }
  if (!probe.success) co_return DependencyCheckResult::not_found();
  auto version = parser_(probe.text);
  if (!version) co_return std::unexpected(version.error());
  co_return DependencyCheckResult::found_at(*version, *path, "system");
}

NodeChecker::NodeChecker(SharedProbeContext ctx)
    : ctx_(std::move(ctx)), min_version_(literal_version(kNodeMinVersion)) {}

asio::awaitable<CheckOutcome> NodeChecker::check() const {
  co_return co_await detect_node(*ctx_, min_version_);
}

asio::awaitable<CheckOutcome> GitChecker::check() const {
  co_return co_await detect_git(*ctx_, min_version_);
}

PythonChecker::PythonChecker(SharedProbeContext ctx)
    : ctx_(std::move(ctx)), min_version_(literal_version(kPythonMinVersion)) {}

asio::awaitable<CheckOutcome> PythonChecker::check() const {
  co_return co_await detect_python(*ctx_, min_version_);
}

asio::awaitable<CheckOutcome> DockerChecker::check() const { co_return co_await detect_docker(*ctx_); }

std::vector<std::shared_ptr<const DependencyChecker>> catalogue_checkers(SharedProbeContext ctx) {
  std::vector<std::shared_ptr<const DependencyChecker>> out;
  out.push_back(std::make_shared<NodeChecker>(ctx));
  out.push_back(std::make_shared<GitChecker>(ctx));
  out.push_back(std::make_shared<PythonChecker>(ctx));
  out.push_back(std::make_shared<DockerChecker>(ctx));
  struct Tool {
    const char* name;
    const char* display;
    VersionParser parser;
    const char* description;
  };
  static constexpr Tool kTools[] = {
      {"curl", "cURL", parse_curl_version, "HTTP 客户端工具"},
      {"jq", "jq", parse_jq_version, "JSON 处理工具"},
      {"pandoc", "Pandoc", parse_pandoc_version, "文档转换工具（Markdown ↔ 其他格式）"},
      {"ffmpeg", "FFmpeg", parse_ffmpeg_version, "多媒体处理工具（视频/音频转换）"},
      {"cargo", "Rust/Cargo", parse_cargo_version, "Rust 工具链（用于 Rust 开发）"},
  };
  for (const auto& t : kTools) {
    auto checker = std::make_shared<ToolChecker>(ctx, t.name, t.display, t.parser);
    checker->with_description(t.description);
    out.push_back(std::move(checker));
  }
  return out;
}

}  // namespace brelm::brelm_agent_core::dependencies
