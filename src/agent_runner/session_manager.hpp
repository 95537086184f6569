#pragma once
// Hands the agent worker a live protocol session for a project: the project's agent in the
// registry when it is still reachable and runs with the requested model provider, otherwise a
// newly launched agent published in the registry.
#include <platform/blocking_pool.hpp>
#include <platform/cancellation.hpp>
#include <agent_abstraction/agent_start.hpp>
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/agent_registry.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brelm::agent_runner {

// What the launcher needs to start one agent for a project.
struct AgentLaunchRequest {
  agent_abstraction::AcpSessionOptions options;
  std::string project_id;
  std::filesystem::path project_path;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  std::optional<std::string> service_uuid;
  // Cancelled when the project is stopped while its agent starts: the start gives up at once.
  platform::CancellationToken project_stop{};
};

// A started agent: its session and the handles that drive and keep it.
struct LaunchedAgent {
  std::string session_id;
  agent_abstraction::PromptSender prompt_tx;
  agent_abstraction::CancelSender cancel_tx;
  agent_abstraction::AgentHandle lifecycle_handle;
};

// Starts one agent.
using AgentLauncher =
    std::function<boost::asio::awaitable<std::expected<LaunchedAgent, agent_abstraction::AgentStartError>>(
        AgentLaunchRequest, std::shared_ptr<agent_abstraction::SessionEventNotifier>)>;

// The launcher of this program (start_agent). A start still waiting for its agent gives up once
// `stopping` is cancelled. The child is started on `blocking` (null: on the calling thread), so
// that the wait for its exec never holds an io thread.
AgentLauncher default_agent_launcher(platform::CancellationToken stopping = {},
                                     std::shared_ptr<platform::BlockingPool> blocking = nullptr);

// Stops an agent that leaves the registry while others may still hold it (a request task keeps a
// handle on the agent of its new session): dropping one handle alone would not end it.
void stop_agent(const agent_abstraction::AgentHandle& handle);

// The error of a launch whose project was stopped before the agent was ready.
inline constexpr const char* kStoppedWhileStarting = "Agent was stopped while it was starting";

// Why the session manager has no session for a request, or could not queue its prompt.
struct SessionError {
  enum class Kind {
    LaunchFailed,          // the agent start's text (AgentStartError::text)
    StoppedWhileStarting,  // kStoppedWhileStarting
    PromptNotSent,         // "发送 Prompt 请求失败: channel closed": the agent's loop has ended
  };
  Kind kind = Kind::LaunchFailed;
  std::string message;
};

class SessionManager {
 public:
  // (a copy of the project's entry, is_new_session)
  using SessionResult = std::expected<std::pair<AgentInfo, bool>, SessionError>;

  SessionManager(AgentRegistry& registry, std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier,
                 AgentLauncher launcher = default_agent_launcher());

  // Reuses the session named by the hint or the project's live agent, or launches a new agent
  // and publishes it. Whatever a publish displaces (a stale agent, or this call's own agent when
  // another caller published first) is stopped, so one project keeps exactly one live agent.
  // With `reservation`, a stop of the project ends the call as StoppedWhileStarting wherever it
  // stands: before the launch nothing is started, during it the start gives up and ends its agent.
  boost::asio::awaitable<SessionResult> get_or_create_session(
      std::string project_id, std::filesystem::path project_path,
      std::optional<std::string> session_id_hint,
      std::optional<shared_types::ModelProviderConfig> model_provider,
      std::optional<std::string> service_uuid, agent_abstraction::AcpSessionOptions options,
      std::optional<std::uint64_t> reservation = std::nullopt) const;

  // Launches one agent and builds its entry (status Idle) without publishing it. The launch gives
  // up once `project_stop` is cancelled.
  boost::asio::awaitable<std::expected<AgentInfo, SessionError>> create_new_session(
      std::string project_id, std::filesystem::path project_path,
      std::optional<shared_types::ModelProviderConfig> model_provider,
      std::optional<std::string> service_uuid, agent_abstraction::AcpSessionOptions options,
      platform::CancellationToken project_stop = {}) const;

  // Queues a prompt on the channel of `agent`, the entry obtained for this request. Fails as
  // PromptNotSent when that agent's loop has ended.
  boost::asio::awaitable<std::expected<void, SessionError>> send_prompt(
      const AgentInfo& agent, shared_types::acp::PromptRequest request) const;

  AgentRegistry& registry() const { return registry_; }
  const std::shared_ptr<agent_abstraction::SessionEventNotifier>& notifier() const { return notifier_; }

 private:
  AgentRegistry& registry_;
  std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier_;
  AgentLauncher launcher_;
};

}  // namespace brelm::agent_runner
