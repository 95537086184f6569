#pragma once
// Sessions whose prompt is running, and the cancellation of a session's running prompt that the
// runner's stop uses.
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/session_cache.hpp>
#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_runner {

// The runner's map of sessions whose prompt is running: session id -> when the prompt started.
// Filled when a prompt starts and emptied when it ends, so the runner's stop cancels exactly the
// prompts that run.
class ActiveSessions {
 public:
  using Clock = std::chrono::system_clock;

  void prompt_started(std::string session_id, std::string project_id);
  void prompt_ended(std::string_view session_id);
  // Forgets the session (a finished cancellation); true when it was there.
  bool remove(std::string_view session_id);
  bool contains(std::string_view session_id) const;
  std::vector<std::string> session_ids() const;
  std::size_t size() const;

  // Waits until the session's prompt has ended or `limit` has passed; true when ended.
  boost::asio::awaitable<bool> wait_until_ended(std::string session_id,
                                                std::chrono::milliseconds limit) const;

 private:
  struct Entry {
    std::string project_id;
    Clock::time_point started;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_;
  mutable platform::detail::WaitList ended_;  // woken when a session leaves
};

// The agent's answer to a cancellation.
struct CancelOutcome {
  enum class Kind { Success, Failed, Timeout };
  Kind kind = Kind::Success;
  std::string text;  // for Failed
};
// "Success", "Failed(\"x\")", "Timeout".
std::string debug_form(const CancelOutcome& o);

struct CancelSessionOptions {
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
  // How long to wait, after the agent answered, for the prompt's end message to be queued before
  // the progress stream is closed.
  std::chrono::milliseconds end_message_wait{std::chrono::seconds(10)};
  // The runner stop's sweep cancels every session at once and waits this long for all of them
  // together; what is still waiting then is given up.
  std::chrono::milliseconds sweep_limit{std::chrono::seconds(15)};
};

struct RunnerState;  // runner_state.hpp

// Why a cancellation did not reach its end; text() is the message logged and answered.
struct CancelSessionError {
  enum class Kind {
    ChannelClosed,  // "取消通道已关闭，Agent 可能已停止"
    SendFailed,     // "发送取消通知失败: channel closed"
    ReplyTimeout,   // "等待取消响应超时"
    AgentFailed,    // "取消失败: {outcome}" with the agent's answer
  };
  Kind kind = Kind::AgentFailed;
  std::string detail;  // AgentFailed: the debug form of the agent's answer
  std::string text() const;
};

// Cancels the running prompt of a session and closes its progress stream once the agent
// answered. Idempotent: no agent, or an Idle or Terminating one, counts as cancelled at once.
boost::asio::awaitable<std::expected<void, CancelSessionError>> cancel_session(
    std::shared_ptr<ActiveSessions> active_sessions, std::string session_id, std::string project_id,
    CancelSessionOptions options, AgentRegistry& registry, SessionCache& cache);

// The runner stop's sweep: cancel_session for every session in the map, all at once, with an empty
// project id, under the one deadline `options.sweep_limit`; results are ignored.
boost::asio::awaitable<void> cancel_active_sessions(std::shared_ptr<ActiveSessions> active_sessions,
                                                    std::shared_ptr<RunnerState> state,
                                                    CancelSessionOptions options = {});

}  // namespace brelm::agent_runner
