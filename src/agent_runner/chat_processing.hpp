#pragma once
// The request task: one per queued chat request. It converts the attachments, hands the prompt to
// the agent worker, registers a new session's agent, answers the chat core with its receipt and,
// for a new session, waits until the agent's lifecycle ends to clear the project's entry.
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_worker.hpp>
#include <agent_runner/chat_records.hpp>
#include <agent_runner/attachment_content.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_runner {

using DispatchOutcome = std::expected<agent_abstraction::PromptDispatchResult, AgentWorkerError>;

// What a request task hands the prompt to: the agent worker, or a stand-in in tests.
class PromptDispatcher {
 public:
  virtual ~PromptDispatcher() = default;
  virtual boost::asio::awaitable<DispatchOutcome> handle_request(
      agent_abstraction::PromptMessage prompt, std::optional<shared_types::ModelProviderConfig> model_provider,
      std::optional<std::vector<shared_types::acp::ContentBlock>> content_blocks, std::optional<std::string> service_uuid,
      std::shared_ptr<ApiConfigStore> api_configs) = 0;
};

// The agent worker of this runner behind the dispatcher interface.
class AcpAgentWorkerDispatcher : public PromptDispatcher {
 public:
  explicit AcpAgentWorkerDispatcher(std::shared_ptr<AcpAgentWorker> worker) : worker_(std::move(worker)) {}
  boost::asio::awaitable<DispatchOutcome> handle_request(
      agent_abstraction::PromptMessage prompt, std::optional<shared_types::ModelProviderConfig> model_provider,
      std::optional<std::vector<shared_types::acp::ContentBlock>> content_blocks, std::optional<std::string> service_uuid,
      std::shared_ptr<ApiConfigStore> api_configs) override;

 private:
  std::shared_ptr<AcpAgentWorker> worker_;
};

// project id -> request id of the project's latest dispatched prompt.
class SessionRequestContext : public platform::LockedMap<std::string> {};

// The process-wide map: created on first use, never destroyed.
SessionRequestContext& SESSION_REQUEST_CONTEXT();

struct RunnerState;  // runner_state.hpp

// Runs one queued request to its end (for a new session: until its agent's lifecycle ends).
// Attachments are read on `blocking` and downloaded on `downloads`.
boost::asio::awaitable<void> process_chat_request(WorkerChatRequest request,
                                                  std::shared_ptr<PromptDispatcher> worker,
                                                  std::shared_ptr<platform::BlockingPool> blocking,
                                                  std::shared_ptr<RunnerState> state,
                                                  std::shared_ptr<DownloadThreads> downloads,
                                                  AttachmentFetchLimits fetch_limits = {});

// What became of a new session's registration.
enum class Registration {
  Registered,
  LeftAlone,       // the project holds another, newer session, which stays
  ProjectStopped,  // the project no longer carries the request's reservation: it was stopped
};

// Registers the agent of a new session (status Active) without overwriting what the notifiers
// already reported for it: when the agent's prompt has already started or ended, its status and
// last activity stay. An entry of another, newer session is left alone. With `reservation`, a
// project that was stopped meanwhile (it no longer carries the reservation) gets no entry.
Registration register_new_session(AgentRegistry& registry, const std::string& project_id,
                                  const std::string& session_id, AgentInfo info, bool took_slot,
                                  std::optional<std::uint64_t> reservation = std::nullopt);

}  // namespace brelm::agent_runner
