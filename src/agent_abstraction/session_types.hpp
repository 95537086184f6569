#pragma once
// Records handed along the chat road, the two command channels of a running agent session, and
// the interface through which an agent connection reports its events.
#include <shared_types/acp_types.hpp>
#include <platform/channel.hpp>
#include <platform/oneshot.hpp>
#include <shared_types/attachment.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/session_update_render.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brelm::agent_abstraction {

class AgentLifecycleGuard;  // agent_abstraction/lifecycle.hpp

using StopReason = shared_types::acp::StopReason;

// The runner kind a request is for. Bit 0 selects the built-in configuration document.
enum class AgentServiceType : std::uint8_t { Veltra = 0, ComputerAgentRunner = 1 };

inline std::string_view to_string(AgentServiceType t) {
  return t == AgentServiceType::ComputerAgentRunner ? "ComputerAgentRunner" : "Veltra";
}

// The prompt of one chat request as the agent worker receives it.
struct PromptMessage {
  std::string project_id;
  std::filesystem::path project_path;
  std::string prompt;
  std::string request_id;
  std::optional<std::string> session_id;  // caller's hint; candidate for resumption
  std::vector<shared_types::Attachment> attachments;
  std::vector<std::string> data_source_attachments;
  std::optional<std::string> system_prompt;
  std::optional<std::string> user_prompt;  // template; "{user_prompt}" marks the prompt's place
  std::optional<shared_types::ChatAgentConfig> agent_config;
  AgentServiceType service_type = AgentServiceType::ComputerAgentRunner;
  // The runner's reservation of the project for this request, when it made one.
  std::optional<std::uint64_t> reservation;
};

// Settings with which a new protocol session is created (session/new).
struct AcpSessionOptions {
  std::optional<shared_types::acp::Json> extra_meta;  // extra top-level `_meta` members; ours win
  std::optional<std::uint64_t> session_new_timeout_secs;  // absent: 100 s
  std::vector<shared_types::acp::McpServer> mcp_servers;
  std::optional<std::string> system_prompt;
  std::optional<std::string> resume_session_id;
  std::optional<shared_types::ChatAgentServerConfig> agent_server_override;
  AgentServiceType service_type = AgentServiceType::ComputerAgentRunner;
};

inline constexpr std::uint64_t kDefaultSessionNewTimeoutSecs = 100;

// Reply of a cancel request: success, or the error text.
using CancelReply = std::expected<void, std::string>;

// One element of the cancel channel. `reply` is answered exactly once by the client loop.
struct SessionCancelRequest {
  shared_types::acp::CancelNotification notification;  // {"sessionId", "_meta"?}; only sessionId is used
  platform::OneshotSender<CancelReply> reply;
};

// The two command channels of one agent session (capacity 1,000 each).
using PromptSender = platform::Sender<shared_types::acp::PromptRequest>;
using PromptReceiver = platform::Receiver<shared_types::acp::PromptRequest>;
using CancelSender = platform::Sender<SessionCancelRequest>;
using CancelReceiver = platform::Receiver<SessionCancelRequest>;

inline constexpr std::size_t kAgentChannelCapacity = 1000;

// Bounded channel for one agent session: many senders, one receiver, room for 1,000 messages.
template <class T>
std::pair<platform::Sender<T>, platform::Receiver<T>> new_agent_channel_1000() {
  return platform::make_channel<T>(kAgentChannelCapacity);
}

// Shared handle on an agent's lifecycle guard; the last one dropped stops an unstopped agent.
using AgentHandle = std::shared_ptr<AgentLifecycleGuard>;

// What the agent worker returns once a prompt is queued.
struct PromptDispatchResult {
  // Present only when the worker's call created the session.
  struct NewSessionHandles {
    PromptSender prompt_tx;
    CancelSender cancel_tx;
    std::optional<AgentHandle> lifecycle_handle;
  };

  std::string project_id;
  std::string session_id;
  std::optional<std::string> error;
  std::optional<std::string> request_id;
  std::optional<NewSessionHandles> new_session_handles;
  AgentServiceType service_type = AgentServiceType::ComputerAgentRunner;
  bool is_new_session = false;
};

using shared_types::acp::request_id_from_meta;

// One event of an agent connection: a session update, or a prompt's start, end or error.
namespace session_event {
struct Update {
  shared_types::acp::SessionUpdate update;
};
struct PromptStart {};
struct PromptEnd {
  StopReason stop_reason = StopReason::EndTurn;
  std::optional<std::string> error_message;
  // False while the agent may still be working on the turn (it has not answered a cancel yet):
  // the caller's stream ends, the project stays busy.
  bool agent_free = true;
  // False for the late settling of such a turn: only the project's state changes.
  bool to_stream = true;
};
struct PromptError {
  shared_types::acp::ProtocolError error;
};
}  // namespace session_event

struct SessionEvent {
  std::string_view project_id;  // borrowed for the call
  std::string_view session_id;  // borrowed for the call
  std::optional<std::string> request_id;
  std::variant<session_event::Update, session_event::PromptStart, session_event::PromptEnd,
               session_event::PromptError>
      body;
  // The reporting agent (AgentLifecycleGuard::agent_id); 0 when not known.
  std::uint64_t agent_id = 0;
};

// A session update the connection rendered straight from the agent's line.
struct RenderedUpdateEvent {
  std::string_view project_id;  // borrowed for the call
  const shared_types::RenderedSessionUpdate& update;
  std::uint64_t agent_id = 0;
};

// How an agent connection reports. Each call returns success or an error text that the caller
// only logs; callers await each call before going on. The ids are borrowed for the call.
// Implementations override notify(); the four named calls only build the event.
class SessionEventNotifier {
 public:
  using Result = std::expected<void, std::string>;

  virtual ~SessionEventNotifier() = default;

  virtual boost::asio::awaitable<Result> notify(SessionEvent event) = 0;

  // The update road without a coroutine, for notifiers that await nothing on it. nullopt: this
  // notifier does not take rendered updates and did nothing; the caller then decodes the line and
  // sends its update through notify().
  virtual std::optional<Result> notify_rendered_update(const RenderedUpdateEvent& event) {
    (void)event;
    return std::nullopt;
  }

  boost::asio::awaitable<Result> notify_session_update(std::string_view project_id,
                                                       std::string_view session_id,
                                                       std::optional<std::string> request_id,
                                                       shared_types::acp::SessionUpdate update) {
    return notify({project_id, session_id, std::move(request_id), session_event::Update{std::move(update)}});
  }

  boost::asio::awaitable<Result> notify_prompt_start(std::string_view project_id,
                                                     std::string_view session_id,
                                                     std::optional<std::string> request_id) {
    return notify({project_id, session_id, std::move(request_id), session_event::PromptStart{}});
  }

  boost::asio::awaitable<Result> notify_prompt_end(std::string_view project_id,
                                                   std::string_view session_id, StopReason stop_reason,
                                                   std::optional<std::string> error_message,
                                                   std::optional<std::string> request_id) {
    return notify({project_id, session_id, std::move(request_id),
                   session_event::PromptEnd{stop_reason, std::move(error_message)}});
  }

  boost::asio::awaitable<Result> notify_prompt_error(std::string_view project_id,
                                                     std::string_view session_id, shared_types::acp::ProtocolError error,
                                                     std::optional<std::string> request_id) {
    return notify({project_id, session_id, std::move(request_id), session_event::PromptError{std::move(error)}});
  }

  // Asked before a session the agent named in its answer to session/new becomes its connection's
  // own (`owner` names the connection): nullopt takes it for `project_id` until
  // release_sessions(owner); a text refuses it and says why, so that no session's stream ever
  // carries two projects. By default every session is taken.
  virtual std::optional<std::string> claim_session(std::string_view project_id, std::string_view session_id,
                                                   const void* owner) {
    (void)project_id, (void)session_id, (void)owner;
    return std::nullopt;
  }
  // The connection `owner` has ended: its sessions are free again.
  virtual void release_sessions(const void* owner) { (void)owner; }
};

}  // namespace brelm::agent_abstraction
