#pragma once
// The agent worker: turns one prompt message for a project into a prompt queued on that
// project's protocol session. It does not wait for the agent's answer, which arrives through the
// notifiers.
#include <agent_abstraction/acp_types.hpp>
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/session_manager.hpp>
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

class ApiConfigStore;  // agent_runtime.hpp

using agent_abstraction::PromptDispatchResult;
using agent_abstraction::PromptMessage;

// The built-in system instructions given to a new session that has no other system prompt.
std::string_view embedded_system_instructions();

// "." components dropped, ".." kept; a relative path is joined onto the current directory.
std::filesystem::path normalize_project_path(const std::filesystem::path& path);

// Whether `path` lies strictly below `root`, with ".." and symbolic links of the existing part
// resolved for both.
bool is_under_projects_root(const std::filesystem::path& path, const std::filesystem::path& root);

// What the worker chose for one request, before any session exists.
struct WorkerPlan {
  std::string agent_id;
  std::string system_prompt;
  bool system_prompt_override = false;  // the message's own system prompt was used
  std::string user_text;                 // the final user text (templates applied)
  bool user_prompt_template = false;     // the message's own template was used
  std::string prompt_text;               // user text, with the data-source block when given
  AcpSessionOptions options;             // resume_session_id not yet decided
};

// Agent, prompts, MCP servers and session options for a message (no I/O).
WorkerPlan plan_request(const PromptMessage& message);

// {"sessionId", "prompt": [text block, content blocks...], "_meta": {"request_id"}}.
agent_abstraction::acp::PromptRequest build_prompt_request(
    const std::string& session_id, const std::string& text,
    const std::optional<std::vector<agent_abstraction::acp::ContentBlock>>& content_blocks,
    const std::string& request_id);

// Whether the agent keeps the session on disk: (session id, project path as text).
using SessionFileCheck =
    std::function<boost::asio::awaitable<bool>(std::string session_id, std::string project_path)>;

class AcpAgentWorker {
 public:
  // `projects_root`: every project directory must lie below it (the HTTP layer builds it from
  // there; the worker checks again before creating or using it).
  AcpAgentWorker(std::shared_ptr<SessionManager> session_manager,
                 std::filesystem::path projects_root, SessionFileCheck session_file_check = {});

  boost::asio::awaitable<std::expected<PromptDispatchResult, std::string>> handle_request(
      PromptMessage prompt_message, std::optional<shared_types::ModelProviderConfig> model_provider,
      std::optional<std::vector<agent_abstraction::acp::ContentBlock>> content_blocks,
      std::optional<std::string> service_uuid, std::shared_ptr<ApiConfigStore> api_configs) const;

  const std::shared_ptr<SessionManager>& session_manager() const { return session_manager_; }
  const std::filesystem::path& projects_root() const { return projects_root_; }

 private:
  std::shared_ptr<SessionManager> session_manager_;
  std::filesystem::path projects_root_;
  SessionFileCheck session_file_check_;
};

}  // namespace brelm::agent_runner
