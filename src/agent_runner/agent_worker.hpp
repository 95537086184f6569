#pragma once
// The agent worker: turns one prompt message for a project into a prompt queued on that
// project's protocol session. It does not wait for the agent's answer, which arrives through the
// notifiers.
#include <shared_types/acp_types.hpp>
#include <agent_abstraction/launch/request_plan.hpp>
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/session_manager.hpp>
#include <platform/blocking_pool.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_runner {

class ApiConfigStore;  // chat_records.hpp

// "." components dropped, ".." kept; a relative path is joined onto the current directory.
std::filesystem::path normalize_project_path(const std::filesystem::path& path);

// Whether `path` lies strictly below `root`, with ".." and symbolic links of the existing part
// resolved for both.
bool is_under_projects_root(const std::filesystem::path& path, const std::filesystem::path& root);

// {"sessionId", "prompt": [text block, content blocks...], "_meta": {"request_id"}}.
shared_types::acp::Json build_prompt_request(
    const std::string& session_id, const std::string& text,
    const std::optional<std::vector<shared_types::acp::ContentBlock>>& content_blocks,
    const std::string& request_id);

// Why a prompt was not queued; `message` is what the request's failure tells the caller.
struct AgentWorkerError {
  enum class Kind {
    OutsideProjectsRoot,   // "项目目录不在项目根目录下: {path}"
    ProjectDirFailed,      // the system's text: the project directory was missing and could not be made
    LaunchFailed,          // SessionError::Kind::LaunchFailed, its text
    StoppedWhileStarting,  // kStoppedWhileStarting
    PromptNotSent,         // "发送 Prompt 请求失败: channel closed"
    PromptTooLong,         // "提示词过长: 用户提示词模板展开后超过 64 MiB 上限"
  };
  Kind kind = Kind::LaunchFailed;
  std::string message;
};

// Whether the agent keeps the session on disk: (session id, project path as text).
using SessionFileCheck =
    std::function<boost::asio::awaitable<bool>(std::string session_id, std::string project_path)>;
// A chat request for the session is accepted: called with its session id before its prompt is
// queued for the agent.
using TurnAccepted = std::function<void(const std::string& session_id, const std::string& request_id)>;

class AcpAgentWorker {
 public:
  // `projects_root`: every project directory must lie below it (the HTTP layer builds it from
  // there and makes it; the worker checks again, and makes one that is missing).
  // `session_file_check` runs on the owner's watcher and pool. `blocking` plans and encodes each
  // prompt, which for a long prompt is slow work an io thread must not do (null: on the calling
  // thread).
  AcpAgentWorker(std::shared_ptr<SessionManager> session_manager,
                 std::filesystem::path projects_root, SessionFileCheck session_file_check,
                 TurnAccepted turn_accepted = {}, std::shared_ptr<platform::BlockingPool> blocking = nullptr);

  boost::asio::awaitable<std::expected<agent_abstraction::PromptDispatchResult, AgentWorkerError>> handle_request(
      agent_abstraction::PromptMessage prompt_message, std::optional<shared_types::ModelProviderConfig> model_provider,
      std::optional<std::vector<shared_types::acp::ContentBlock>> content_blocks,
      std::optional<std::string> service_uuid, std::shared_ptr<ApiConfigStore> api_configs) const;

  const std::shared_ptr<SessionManager>& session_manager() const { return session_manager_; }
  const std::filesystem::path& projects_root() const { return projects_root_; }

 private:
  std::shared_ptr<SessionManager> session_manager_;
  std::filesystem::path projects_root_;
  SessionFileCheck session_file_check_;
  TurnAccepted turn_accepted_;
  std::shared_ptr<platform::BlockingPool> blocking_;
};

}  // namespace brelm::agent_runner
