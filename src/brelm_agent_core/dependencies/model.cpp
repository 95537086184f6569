/*
 * Turns status, dependency-error and install-error kinds into text. Each kind has fixed words,
 * followed by the carried text for the kinds that have one. Error statuses and the debug form
 * quote that text with debug_quote.
 */
#include <brelm_agent_core/dependencies/model.hpp>

#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>

#include <fmt/format.h>

namespace brelm::brelm_agent_core::dependencies {

std::string DependencyStatus::text() const {
  switch (kind_) {
    case Kind::Ok: return "Ok";
    case Kind::Missing: return "Missing";
    case Kind::Outdated: return "Outdated";
    case Kind::Checking: return "Checking";
    case Kind::Installing: return "Installing";
    case Kind::Error: return "Error(" + shared_types::debug_quote(text_) + ")";
  }
  // Reached only by a value outside the listed kinds, which yields empty text.
  return {};
}

std::string DependencyError::message() const {
  switch (kind_) {
    // NodeNotFound carries no text, so a_ is not shown.
    case Kind::NodeNotFound: return "Node.js 未找到";
    case Kind::CommandFailed: return fmt::format("执行命令失败: {}", a_);
    case Kind::VersionParse: return fmt::format("版本解析失败: {}", a_);
    case Kind::Download: return fmt::format("下载失败: {}", a_);
    case Kind::Install: return fmt::format("安装失败: {}", a_);
    case Kind::Io: return fmt::format("IO 错误: {}", a_);
  }
  return {};
}

std::string ToolInstallError::message() const {
  switch (kind_) {
    case Kind::InstallFailed: return fmt::format("安装失败: {}", text_);
    case Kind::NotFound: return fmt::format("未找到: {}", text_);
    case Kind::CommandFailed: return fmt::format("命令执行失败: {}", text_);
    // The name as the caller gave it, quoted short.
    case Kind::ToolNotFound: return fmt::format("工具不支持安装: {}", platform::quote_for_error(text_, 64, false));
  }
  return {};
}

// The kind's name followed by the debug-quoted text in parentheses; this is the form install_all
// writes to the log.
std::string ToolInstallError::debug() const {
  std::string_view name;
  switch (kind_) {
    case Kind::InstallFailed: name = "InstallFailed"; break;
    case Kind::NotFound: name = "NotFound"; break;
    case Kind::CommandFailed: name = "CommandFailed"; break;
    case Kind::ToolNotFound: name = "ToolNotFound"; break;
  }
  return fmt::format("{}({})", name, shared_types::debug_quote(text_));
}

}  // namespace brelm::brelm_agent_core::dependencies
