#pragma once
// The dependency model: item statuses, catalogue items, check results, the checker interface and
// the two error types of the dependency manager.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::brelm_agent_core::dependencies {

class DependencyStatus {
 public:
  enum class Kind { Ok, Missing, Outdated, Checking, Installing, Error };

  DependencyStatus() = default;
  DependencyStatus(Kind k) : kind_(k) {}  // NOLINT: a status is its kind unless it is Error
  static DependencyStatus error(std::string text) { return DependencyStatus(Kind::Error, std::move(text)); }

  Kind kind() const { return kind_; }
  // The failure text of Error; empty otherwise.
  const std::string& error_text() const { return text_; }
  // What the interface shows: "Ok", "Missing", ..., and for Error `Error("text")` with escapes.
  std::string text() const;

  friend bool operator==(const DependencyStatus&, const DependencyStatus&) = default;

 private:
  DependencyStatus(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_ = Kind::Checking;
  std::string text_;
};

struct DependencyItem {
  std::string name;
  std::string display_name;
  std::string description;
  std::optional<std::string> version;
  DependencyStatus status;
  bool required = false;
  friend bool operator==(const DependencyItem&, const DependencyItem&) = default;
};

struct DependencyCheckResult {
  bool found = false;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> location;

  static DependencyCheckResult not_found() { return {}; }
  static DependencyCheckResult found_at(std::string version, std::filesystem::path path,
                                        std::string location) {
    return {true, std::move(version), std::move(path), std::move(location)};
  }
  friend bool operator==(const DependencyCheckResult&, const DependencyCheckResult&) = default;
};

class DependencyError {
 public:
  enum class Kind { NodeNotFound, CommandFailed, VersionParse, Download, Install, Io };

  static DependencyError node_not_found() { return {Kind::NodeNotFound, {}}; }
  static DependencyError command_failed(std::string t) { return {Kind::CommandFailed, std::move(t)}; }
  static DependencyError version_parse(std::string t) { return {Kind::VersionParse, std::move(t)}; }
  static DependencyError download(std::string t) { return {Kind::Download, std::move(t)}; }
  static DependencyError install(std::string t) { return {Kind::Install, std::move(t)}; }
  // `t` is the operating system's own message.
  static DependencyError io(std::string t) { return {Kind::Io, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return a_; }
  // "Node.js 未找到", "下载失败: ...", ...
  std::string message() const;

  friend bool operator==(const DependencyError&, const DependencyError&) = default;

 private:
  DependencyError(Kind k, std::string a) : kind_(k), a_(std::move(a)) {}
  Kind kind_;
  std::string a_;
};

class ToolInstallError {
 public:
  enum class Kind { InstallFailed, NotFound, CommandFailed, ToolNotFound };

  static ToolInstallError install_failed(std::string t) { return {Kind::InstallFailed, std::move(t)}; }
  static ToolInstallError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static ToolInstallError command_failed(std::string t) { return {Kind::CommandFailed, std::move(t)}; }
  static ToolInstallError tool_not_found(std::string name) { return {Kind::ToolNotFound, std::move(name)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  // "安装失败: ...", "未找到: ...", "命令执行失败: ...", "工具不支持安装: ...".
  std::string message() const;
  // The variant name and its quoted text: InstallFailed("...").
  std::string debug() const;

  friend bool operator==(const ToolInstallError&, const ToolInstallError&) = default;

 private:
  ToolInstallError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

using CheckOutcome = std::expected<DependencyCheckResult, DependencyError>;

// One checkable dependency. `check` starts probe processes (each with a time limit) and awaits them.
class DependencyChecker {
 public:
  virtual ~DependencyChecker() = default;
  virtual std::string name() const = 0;
  virtual std::string display_name() const = 0;
  virtual boost::asio::awaitable<CheckOutcome> check() const = 0;
  virtual bool is_required() const = 0;
  virtual std::string description() const = 0;
};

}  // namespace brelm::brelm_agent_core::dependencies
