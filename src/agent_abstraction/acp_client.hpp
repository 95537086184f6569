#pragma once
// The Agent Client Protocol connection of one launched agent: initialize, session/new (with
// resumption), then prompts one at a time and cancellation, served from the session's two command
// channels; session updates and permission requests from the agent; the agent's stderr to the log.
#include <shared_types/acp_types.hpp>
#include <agent_abstraction/jsonrpc.hpp>
#include <agent_abstraction/session_types.hpp>
#include <platform/cancellation.hpp>
#include <platform/oneshot.hpp>
#include <platform/process.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelm::agent_abstraction {

inline constexpr const char* kAcpConnectionName = "veltra-agent-runner-zura";
inline constexpr const char* kAcpClientName = "veltra-agent-runner";
inline constexpr const char* kAcpClientVersion = "0.1.0";

// Protocol errors the client makes itself.
inline constexpr int kErrSessionNewTimeout = -32000;  // also an initialize time-out
inline constexpr int kErrClient = -32001;
inline constexpr int kErrSessionCancelled = -32002;
// The session the agent named is another project's: the start fails, saying so.
inline constexpr int kErrSessionRefused = -32003;

// What the connection hands back to the launcher: the new session's id, or why there is none.
using SessionIdResult = std::expected<std::string, shared_types::acp::ProtocolError>;
using SessionIdSender = platform::OneshotSender<SessionIdResult>;
using SessionIdReceiver = platform::OneshotReceiver<SessionIdResult>;

// Waits of the client loop; tests shorten them.
struct AcpClientTiming {
  // After a cancel is taken, how long the prompt's answer is awaited, whether or not the agent has
  // read the session/cancel yet.
  std::chrono::milliseconds cancel_wait{std::chrono::seconds(10)};
  // After that, how long the agent keeps its session while its answer is still awaited; the
  // caller's stream has ended and the project stays busy meanwhile. Then the agent is stopped.
  std::chrono::milliseconds late_answer_wait{std::chrono::seconds(60)};
  // When the agent's output ends during a prompt, how long to wait for the process's end to be
  // signalled, so that its exit is reported once, as an exit.
  std::chrono::milliseconds exit_signal_wait{std::chrono::seconds(5)};
};

// Everything the connection task owns, handed over by the launcher.
struct AcpConnectionInputs {
  boost::asio::posix::stream_descriptor agent_stdout;  // read
  boost::asio::posix::stream_descriptor agent_stdin;   // written
  AcpSessionOptions options;
  std::filesystem::path cwd;
  std::vector<shared_types::acp::McpServer> mcp_servers;
  std::string project_id;
  platform::CancellationToken cancel_token;
  PromptReceiver prompt_rx;
  CancelReceiver cancel_rx;
  std::shared_ptr<std::atomic<bool>> abnormal_exit;
  std::shared_ptr<SessionEventNotifier> notifier;
  SessionIdSender session_id_tx;
  AcpClientTiming timing{};
  // The agent's process group, ended when the loop has to stop an agent that no longer serves
  // (an ignored cancel, an output that ended without an exit). Empty: nothing to end.
  platform::ProcessGroup process_group{};
};

// The connection task of one agent: runs the peer and the client loop until the loop ends, then
// closes the agent's standard input. Cancels the token only to stop an agent that can no longer
// serve (it ignored a cancel, or its output ended without an exit). Logs failures.
boost::asio::awaitable<void> run_acp_connection(AcpConnectionInputs inputs);

// Copies the agent's standard error into the log, line by line, until end of stream, a read
// error or the token. Bytes that are not UTF-8 become U+FFFD; no line ever stops the draining.
// `secrets` (what the program handed the agent) are masked wherever they stand in a line.
boost::asio::awaitable<void> read_agent_stderr(boost::asio::posix::stream_descriptor agent_stderr,
                                               platform::CancellationToken cancel_token,
                                               std::vector<std::string> secrets = {});

// ---- Pieces of the above, exposed for their own tests. --------------------------------------

// initialize params.
shared_types::acp::Json build_initialize_params();
// `_meta` of session/new: systemPrompt.append, claudeCode.options (settingSources, resume),
// then extra_meta members that are not set yet.
shared_types::acp::Json build_session_new_meta(const AcpSessionOptions& options);
// The session/new request as it is logged: MCP env and header values masked, secrets in MCP
// arguments and URLs masked, the system prompt replaced by its length.
shared_types::acp::Json session_new_log_form(shared_types::acp::Json request);
// The answer to session/request_permission for these "options": the first allow_always, else the
// first allow_once, else the first option; "cancelled" when there is none.
shared_types::acp::Json choose_permission_outcome(const shared_types::acp::Json& options);

// Sessions with a session/cancel sent for the running prompt: their permission requests are
// answered "cancelled" until the prompt's outcome.
class CancellingSessions {
 public:
  void add(const std::string& session_id);
  void remove(const std::string& session_id);
  bool contains(const std::string& session_id) const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> ids_;
};

// The sessions one connection created or loaded. An agent names the session of each update
// itself; only these count, so that an agent cannot write into another project's stream.
class OwnSessions {
 public:
  // Whether a session the agent named may be taken: nullopt, or why not.
  using Claim = std::function<std::optional<std::string>(const std::string& session_id)>;

  // Set before the connection runs.
  void set_claim(Claim claim) { claim_ = std::move(claim); }

  void add(const std::string& session_id);
  bool contains(const std::string& session_id) const;
  // Takes a session the agent named as this connection's own (nullopt), unless it holds
  // characters no log line may show (controls, bidirectional marks) or the claim refuses it: then
  // the reason, and the session stays foreign.
  std::optional<std::string> claim(const std::string& session_id);
  // While a session/new is outstanding, its answer is taken from the line itself, before the
  // updates that follow it on the same read are handled.
  void expect_new_session(bool expecting) { expecting_.store(expecting); }
  void take_new_session_answer(std::string_view line);

 private:
  Claim claim_;
  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::atomic<bool> expecting_{false};
};

// session/update: forwards the update to the notifier when it names one of `own`; an update of
// any other session is logged and dropped. False for other methods (passed on).
boost::asio::awaitable<bool> handle_session_update(std::string method, shared_types::acp::Json params,
                                                   std::string project_id,
                                                   std::shared_ptr<SessionEventNotifier> notifier,
                                                   std::shared_ptr<const OwnSessions> own);
// The fast road of session/update: a line the notifier takes rendered (see
// shared_types/session_update_render.hpp) is handled here whole, without a JSON tree or a
// coroutine. False when the line is anything else, when debug logging wants the update's tree form,
// or when the notifier does not take rendered updates: handle_session_update then has it.
bool take_session_update_line(std::string_view line, const std::string& project_id,
                              SessionEventNotifier& notifier, const OwnSessions& own);
// session/request_permission: grants by choose_permission_outcome, or "cancelled" while the
// session's prompt is being cancelled. nullopt for other methods (passed on).
boost::asio::awaitable<std::optional<jsonrpc::Outcome>> handle_permission_request(
    std::string method, shared_types::acp::Json params, std::shared_ptr<const CancellingSessions> cancelling);


}  // namespace brelm::agent_abstraction
