#pragma once
// The checkers of the catalogue: Node.js, Git, Python, Docker, and the generic checker for simple
// command-line tools with their version parsers.
#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/model.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

using VersionParser = std::expected<std::string, DependencyError> (*)(std::string_view output);

std::expected<std::string, DependencyError> parse_curl_version(std::string_view output);
std::expected<std::string, DependencyError> parse_cargo_version(std::string_view output);
std::expected<std::string, DependencyError> parse_jq_version(std::string_view output);
std::expected<std::string, DependencyError> parse_ffmpeg_version(std::string_view output);
// The version number: the first token that is not the program's name ("pandoc 3.1.9" gives 3.1.9).
std::expected<std::string, DependencyError> parse_pandoc_version(std::string_view output);

using SharedProbeContext = std::shared_ptr<const ProbeContext>;

// A program that prints its version for "--version". A program that is not on the search path is
// not found; one that is there but cannot be started (or overruns the time limit) is CommandFailed.
class ToolChecker final : public DependencyChecker {
 public:
  ToolChecker(SharedProbeContext ctx, std::string name, std::string display_name, VersionParser parser)
      : ctx_(std::move(ctx)), name_(std::move(name)), display_name_(std::move(display_name)), parser_(parser) {}
  ToolChecker& with_description(std::string d) {
    description_ = std::move(d);
    return *this;
  }

  std::string name() const override { return name_; }
  std::string display_name() const override { return display_name_; }
  boost::asio::awaitable<CheckOutcome> check() const override;
  bool is_required() const override { return false; }
  std::string description() const override { return description_; }

 private:
  SharedProbeContext ctx_;
  std::string name_, display_name_, description_;
  VersionParser parser_;
};

class NodeChecker final : public DependencyChecker {
 public:
  explicit NodeChecker(SharedProbeContext ctx);
  std::string name() const override { return "nodejs"; }
  std::string display_name() const override { return "Node.js"; }
  boost::asio::awaitable<CheckOutcome> check() const override;
  bool is_required() const override { return true; }
  std::string description() const override { return "JavaScript 运行时"; }

 private:
  SharedProbeContext ctx_;
  ReleaseVersion min_version_;
};

class GitChecker final : public DependencyChecker {
 public:
  explicit GitChecker(SharedProbeContext ctx) : ctx_(std::move(ctx)) {}
  std::string name() const override { return "git"; }
  std::string display_name() const override { return "Git"; }
  boost::asio::awaitable<CheckOutcome> check() const override;
  bool is_required() const override { return true; }
  std::string description() const override { return "版本控制工具"; }

 private:
  SharedProbeContext ctx_;
  std::string min_version_{kGitMinVersion};
};

class PythonChecker final : public DependencyChecker {
 public:
  explicit PythonChecker(SharedProbeContext ctx);
  std::string name() const override { return "python"; }
  std::string display_name() const override { return "Python"; }
  boost::asio::awaitable<CheckOutcome> check() const override;
  bool is_required() const override { return false; }
  std::string description() const override { return "Python 运行时环境"; }

 private:
  SharedProbeContext ctx_;
  ReleaseVersion min_version_;
};

class DockerChecker final : public DependencyChecker {
 public:
  explicit DockerChecker(SharedProbeContext ctx) : ctx_(std::move(ctx)) {}
  std::string name() const override { return "docker"; }
  std::string display_name() const override { return "Docker"; }
  boost::asio::awaitable<CheckOutcome> check() const override;
  bool is_required() const override { return false; }
  std::string description() const override { return "容器运行时（用于容器化开发）"; }

 private:
  SharedProbeContext ctx_;
};

// The nine checkers in catalogue order: nodejs, git, python, docker, curl, jq, pandoc, ffmpeg, cargo.
std::vector<std::shared_ptr<const DependencyChecker>> catalogue_checkers(SharedProbeContext ctx);

}  // namespace brelm::brelm_agent_core::dependencies
