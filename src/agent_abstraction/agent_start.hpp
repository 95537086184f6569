#pragma once
// Starting one coding agent for a project: the child process, its protocol connection and the
// session it opens. The caller gets the session id, the two command channels and the agent's
// lifecycle handle once the session is open.
#include <agent_abstraction/acp_client.hpp>
#include <agent_abstraction/launch/launcher.hpp>
#include <agent_abstraction/session_types.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/cancellation.hpp>
#include <platform/environment.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brelm::agent_abstraction {

// What the session manager asks the launcher for.
struct AgentStartConfig {
  AcpSessionOptions options;  // handed unchanged to the protocol client
  std::string project_id;
  std::filesystem::path project_path;  // the child's and the session's working directory
  std::optional<shared_types::ModelProviderConfig> model_provider;
  std::optional<std::string> service_uuid;  // fills "{SERVICE_UUID}" in the agent's environment
};

// A running agent with an open session.
struct StartedAgent {
  std::shared_ptr<const std::string> session_id;
  PromptSender prompt_tx;
  CancelSender cancel_tx;
  AgentHandle agent;
};

// The text returned when the agent opened no session in time (initialize or session/new).
inline constexpr const char* kAgentInitTimeoutText =
    "智能体初始化超时，请重试（过多的MCP可能导致超时）。如果持续失败请重启智能体电脑（点击PC端右上图标展开后，在[...]里点击重启智能体电脑）";
// The text returned when the agent opened no session for another cause (a refused step, an early
// exit, the runner stopping): no time-out is named that never happened.
inline constexpr const char* kAgentInitFailedText =
    "智能体初始化失败，请重试。如果持续失败请重启智能体电脑（点击PC端右上图标展开后，在[...]里点击重启智能体电脑）";

// Why a start failed; text() is the message the chat answers with.
struct AgentStartError {
  enum class Kind {
    SpawnFailed,  // "[ZURA] 无法启动 claude-code-acp-ts 子进程"; detail: the system's text
    PipeMissing,  // "[ZURA] 无法获取子进程 {}" with the stream's name
    InitTimeout,  // kAgentInitTimeoutText; detail: the step that timed out
    InitFailed,   // kAgentInitFailedText; detail: the agent's message and how it exited
    NoPid,        // "[ZURA] 无法获取子进程 PID"
    // "[ZURA] {detail}": the session the agent named is refused ("session/new 失败: 会话已属于另一个项目")
    SessionRefused,
  };
  Kind kind = Kind::InitFailed;
  std::string detail;
  std::string text() const;
};

// Launches the agent and waits until its session is open (the time limit is session/new's, and
// initialize's). On any failure the child is ended and reaped before the error is returned, and
// the error log says what failed. `notifier` only goes on to the connection.
boost::asio::awaitable<std::expected<StartedAgent, AgentStartError>> start_agent(
    AgentStartConfig config, std::shared_ptr<SessionEventNotifier> notifier);

// What a start takes from its surroundings; tests replace parts.
struct AgentStartEnvironment {
  AcpClientTiming timing{};
  // Checks (and installs) the default agent's package; empty: the installer manager.
  EnsureInstalled ensure_installed{};
  // The program's environment the child inherits; empty: captured at the start.
  std::optional<platform::Environment> program_env{};
  // The process guard that leads the agent's group (ends the agent's whole tree when this
  // program dies); nullopt: the one installed beside this program; an empty path: none.
  std::optional<std::filesystem::path> process_guard{};
  // The program's stop: a start still waiting for its session gives up and ends its agent, so
  // that a stop never waits for a silent agent's time limit.
  platform::CancellationToken stopping{};
  // This start's own stop (its project was stopped meanwhile): the same, for this start alone.
  platform::CancellationToken project_stop{};
  // Where the child is started: its start waits for the child's exec (the process guard's and
  // then the agent's), which an io thread serving other requests must not. Null: on the calling
  // thread (a caller with no one else to serve).
  std::shared_ptr<platform::BlockingPool> blocking{};
};

boost::asio::awaitable<std::expected<StartedAgent, AgentStartError>> start_agent(
    AgentStartConfig config, std::shared_ptr<SessionEventNotifier> notifier, AgentStartEnvironment environment);

}  // namespace brelm::agent_abstraction
