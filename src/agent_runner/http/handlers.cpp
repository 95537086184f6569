/*
 * Serves the runner's computer-agent HTTP routes: chat, stop, cancel, status, progress and health.
 * Each route reads and checks the client's input first, answering plain-text refusals for bad
 * bodies or queries and JSON envelopes for rule failures. It then works on the shared state: the
 * agent registry keyed by project, the session cache, the blocking pool and the chat core. Stop
 * and cancel reach a running agent only through its cancel channel, via send_cancel, which waits
 * at most five seconds for room. Progress replays a finished session's buffered messages, sends a
 * lone end event, or streams live updates with heartbeats.
 */
#include <agent_runner/http/handlers.hpp>

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new/delete wrongly (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <agent_runner/agent_registry.hpp>
#include <agent_runner/chat_core.hpp>
#include <agent_runner/http/body.hpp>
#include <agent_runner/http/sse.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_manager.hpp>
#include <platform/oneshot.hpp>
#include <platform/text.hpp>
#include <shared_types/chat_response.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/http_result.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

namespace brelm::agent_runner {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::ordered_json;
using shared_types::HttpResult;

namespace {

// A full cancel channel is waited on this long at most: a stuck agent must not hold the route.
constexpr std::chrono::seconds kCancelSendLimit{5};

// Every JSON answer of these routes goes through here, so the HTTP status and the envelope's code
// are set independently: a refusal can carry 200 with an error code.
template <class T>
HttpAnswer envelope(unsigned status, const HttpResult<T>& result) {
  return json_answer(status, shared_types::write_json(result));
}

HttpAnswer error_envelope(unsigned status, std::string code, std::string message) {
  return envelope(status, HttpResult<ordered_json>::error(std::move(code), std::move(message)));
}

HttpAnswer success_envelope(ordered_json data) {
  return envelope(200, HttpResult<ordered_json>::success(std::move(data)));
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx); e.g. "héllo" is 6 bytes and
// counts 5. Invalid UTF-8 is counted the same way, without checks.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Renders an id as SessionId("...") with debug_quote's quoting, for the status log.
std::string session_id_debug(std::string_view id) { return "SessionId(" + shared_types::debug_quote(id) + ")"; }

// Queued: the request went in; Failed: the channel is closed; Closed: the channel was still full
// when the limit ran out, which log_cancel_send reports as "channel full".
enum class CancelSend { Queued, Closed, Failed };

// Queues a cancel request for `session_id`; the reply is never awaited (its receiver is dropped).
// Only the wait for room is raced against the limit: a send that lost the race could have queued
// the cancel all the same, and the log would say it was not.
asio::awaitable<CancelSend> send_cancel(const agent_abstraction::CancelSender& tx, const std::string& session_id) {
  // A fresh request with its own reply channel is built for each attempt; the reply receiver is
  // dropped as soon as make returns.
  auto make = [&] {
    auto [reply_tx, reply_rx] = platform::make_oneshot<agent_abstraction::CancelReply>();
    return agent_abstraction::SessionCancelRequest{nlohmann::json{{"sessionId", session_id}}, std::move(reply_tx)};
  };
  // Made on the first full channel only and kept across retries, so the limit counts from the
  // first wait, not from each one.
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (tx.try_send(make())) co_return CancelSend::Queued;
    if (tx.is_closed()) co_return CancelSend::Failed;
    if (!timer) timer.emplace(co_await asio::this_coro::executor, kCancelSendLimit);
    // Waits for room or the timer, whichever comes first; after room appears the loop tries again
    // and may find the channel full once more if another sender got there first.
    auto r = co_await (tx.room() || timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return CancelSend::Closed;  // still full after the limit
  }
}

void log_cancel_send(CancelSend result, const std::string& session_id) {
  switch (result) {
    case CancelSend::Queued:
      SPDLOG_INFO("✅ [HTTP] 取消信号已发送: session_id={}", platform::escape_for_log(session_id));
      break;
    case CancelSend::Failed:
      SPDLOG_WARN("⚠️  [HTTP] 发送取消信号失败: session_id={}, error={}", platform::escape_for_log(session_id),
                  "channel closed");
      break;
    case CancelSend::Closed:
      SPDLOG_WARN("⚠️  [HTTP] 发送取消信号失败: session_id={}, error={}", platform::escape_for_log(session_id),
                  "channel full");
      break;
  }
}

// The data of the progress route's end event.
std::string end_event(const std::string& session_id) { return sse_event_from_notify(progress_end_message(session_id)); }

}  // namespace

// Example: "proj-1" passes; "a/b", ".." and a 129-byte name fail. The length limit counts bytes,
// not characters, and an empty segment passes only when allow_empty is set.
bool is_safe_path_segment(std::string_view s, bool allow_empty) {
  if (s.empty()) return allow_empty;
  if (s.size() > 128 || s == "." || s == "..") return false;
  // Controls of every kind, C1 and bidirectional ones included: a folder name that turns the
  // text around it on screen, or breaks a line, names nothing a person can read.
  if (platform::contains_control(s)) return false;
  return s.find_first_of("/\\") == std::string_view::npos;
}

// Validates the request, settles project and session ids, makes the project directory and hands
// the prompt to the chat core; only an accepted chat touches the session cache. Input errors
// before the chat core get 400 or 500, while the chat core's refusals get 200 with their own code.
asio::awaitable<HandlerResult> handle_computer_chat(StatePtr state, HttpRequest http) {
  auto body = json_body(http);
  if (!body) co_return body.error();
  auto parsed = shared_types::read_computer_chat_request(*body, shared_types::strict::Path());
  if (!parsed) co_return json_refusal(parsed.error());
  auto& req = *parsed;

  // The prompt's size is logged in characters, not bytes, via char_count.
  SPDLOG_INFO(
      "📨 [HTTP] 收到 Computer Chat 请求:\n├─ user_id: {}\n├─ project_id: {}\n├─ session_id: {}\n├─ request_id: {}\n"
      "├─ prompt ({}字符): {}\n├─ attachments: {}\n├─ data_source_attachments: {}\n├─ model_provider: {}\n"
      "├─ agent_config: {}\n├─ system_prompt: {}\n└─ user_prompt: {}",
      req.user_id, req.project_id, req.session_id, req.request_id,
      char_count(req.prompt.text()), req.prompt, shared_types::debug_string(req.attachments),
      shared_types::debug_string(req.data_source_attachments), shared_types::debug_string(req.model_provider, true),
      shared_types::debug_string(req.agent_config, true), req.system_prompt,
      req.user_prompt);

  if (req.user_id.empty()) {
    const std::string message = "user_id is required for ComputerAgentRunner";
    SPDLOG_ERROR("❌ [HTTP] {}", message);
    co_return error_envelope(400, kCodeValidationError, message);
  }
  // Both ids become directory names under the projects root: one plain segment each.
  if (!is_safe_path_segment(req.user_id.text(), false)) {
    const std::string message = "user_id must be a single path segment";
    SPDLOG_ERROR("❌ [HTTP] {}", message);
    co_return error_envelope(400, kCodeValidationError, message);
  }
  // An absent project_id is allowed and replaced by a new id below; a present but empty one passes
  // this test and stays empty.
  if (req.project_id && !is_safe_path_segment(req.project_id->text(), true)) {
    const std::string message = "project_id must be a single path segment";
    SPDLOG_ERROR("❌ [HTTP] {}", message);
    co_return error_envelope(400, kCodeValidationError, message);
  }

  std::string project_id = req.project_id ? req.project_id->text() : new_uuid_v4_simple();
  std::optional<std::string> session_id = platform::raw_text(req.session_id);
  // Without a session id in the request, the project's current agent's session is resumed when the
  // registry holds one with a real id.
  if (!session_id) {
    // A reservation's placeholder is no session to resume.
    if (auto agent = state->chat.state->registry.get_agent(project_id); agent && agent->session_id != kPendingSessionId) {
      session_id = agent->session_id;
    }
  }

  std::filesystem::path project_dir = state->config.projects_dir / req.user_id.text();
  // An empty project id leaves the directory at the user's level.
  if (!project_id.empty()) project_dir /= project_id;
  // Creation runs on the blocking pool with the projects root passed alongside; a returned error
  // code becomes a 500 carrying its message.
  if (auto ec = co_await create_directories_blocking(*state->chat.blocking, project_dir, state->config.projects_dir)) {
    const std::string message = "Failed to create project directory: " + ec.message();
    SPDLOG_ERROR("❌ [HTTP] {}", message);
    co_return error_envelope(500, kCodeInternalError, message);
  }

  // The worker's record, made once from the parsed request; the model provider travels beside it.
  ChatCoreRequest core;
  agent_abstraction::PromptMessage& prompt = core.prompt;
  prompt.project_id = project_id;
  prompt.project_path = std::move(project_dir);
  prompt.prompt = std::move(req.prompt).text();
  // A missing request id gets a new hyphenated UUID, while a missing project id above gets the
  // simple form.
  prompt.request_id = req.request_id ? std::move(*req.request_id).text() : new_uuid_v4_hyphenated();
  prompt.session_id = std::move(session_id);
  prompt.attachments = std::move(req.attachments);
  prompt.data_source_attachments = std::move(req.data_source_attachments);
  prompt.system_prompt = platform::raw_text(std::move(req.system_prompt));
  prompt.user_prompt = platform::raw_text(std::move(req.user_prompt));
  prompt.agent_config = std::move(req.agent_config);
  core.model_provider = std::move(req.model_provider);
  core.unlimited_mode = true;
  core.project_dir_made = true;  // above
  // The result is either a refusal carrying its code, message and session id, or the accepted ids.
  ChatCoreResult outcome = co_await handle_chat_core(state->chat, std::move(core));

  if (!outcome) {
    // A refusal leaves nothing behind: no session entry.
    const ChatRefusal& refusal = outcome.error();
    SPDLOG_ERROR("❌ [HTTP] Computer Chat 失败: session_id={}, error={}", platform::escape_for_log(refusal.session_id),
                  std::optional(refusal.message));
    // HTTP 200 even for a refusal: the caller reads the envelope's code.
    co_return error_envelope(200, std::string(refusal.code()), refusal.message);
  }
  const ChatAccepted& accepted = *outcome;
  // An accepted chat with an empty session id gets no cache entry; otherwise an existing entry is
  // reused, not replaced.
  if (!accepted.session_id.empty()) {
    auto [entry, created] = state->chat.state->session_cache.session_cache_entry(accepted.session_id);
    if (created) {
      SPDLOG_INFO("[HTTP] SESSION_CACHE 新建: session_id={}", platform::escape_for_log(accepted.session_id));
    } else {
      SPDLOG_INFO("[HTTP] SESSION_CACHE 已存在，复用: session_id={}", platform::escape_for_log(accepted.session_id));
    }
  }
  SPDLOG_INFO("✅ [HTTP] Computer Chat 响应: session_id={}, error={}", platform::escape_for_log(accepted.session_id),
               std::optional<std::string>());
  shared_types::ChatResponse data;
  data.project_id = accepted.project_id;
  data.session_id = accepted.session_id;
  data.request_id = accepted.request_id;
  co_return envelope(200, HttpResult<shared_types::ChatResponse>::success(std::move(data)));
}

// Stop is idempotent: an unknown project and an agent removed meanwhile both answer success, with
// messages that tell which case held.
asio::awaitable<HandlerResult> handle_computer_stop(StatePtr state, HttpRequest http) {
  auto body = json_body(http);
  if (!body) co_return body.error();
  auto parsed = read_stop_request(*body);
  if (!parsed) co_return json_refusal(parsed.error());
  const auto& req = *parsed;

  SPDLOG_INFO("🛑 [HTTP] Computer Agent 停止请求: user_id={}, project_id={}", req.user_id, req.project_id);
  // The checks follow the log, so requests with empty ids are still logged.
  if (req.user_id.empty()) co_return error_envelope(400, kCodeValidationError, "user_id is required");
  if (req.project_id.empty()) co_return error_envelope(400, kCodeValidationError, "project_id is required");

  std::string message;
  auto agent = state->chat.state->registry.get_agent(req.project_id.text());
  if (!agent) {
    SPDLOG_INFO("ℹ️  [HTTP] Agent 不存在,幂等返回成功: project_id={}", req.project_id);
    message = "Agent not found (already stopped)";
  } else {
    // The id and cancel sender are copied and the registry handle dropped before the await below,
    // so no registry record is held while waiting for channel room.
    const std::string session_id = agent->session_id;
    agent_abstraction::CancelSender cancel_tx = agent->cancel_tx;
    agent.reset();
    // A closed channel skips the cancel; removal from the registry follows whatever the send's
    // outcome, even after the five-second limit.
    if (!cancel_tx.is_closed()) log_cancel_send(co_await send_cancel(cancel_tx, session_id), session_id);
    if (auto removed = state->chat.state->registry.remove_by_project(req.project_id.text())) {
      // Ended now, not with its last handle: a request still starting it holds one.
      if (removed->lifecycle_handle && *removed->lifecycle_handle) stop_agent(*removed->lifecycle_handle);
      SPDLOG_INFO("✅ [HTTP] Agent 已停止: project_id={}", req.project_id);
      message = "Agent stopped successfully";
    } else {
      SPDLOG_INFO("ℹ️  [HTTP] Agent 已被清理: project_id={}", req.project_id);
      message = "Agent stopped (already cleaned up)";
    }
  }
  // success is true in every branch; only the message differs.
  ordered_json data;
  data["success"] = true;
  data["message"] = message;
  data["user_id"] = req.user_id.text();
  data["project_id"] = req.project_id.text();
  co_return success_envelope(std::move(data));
}

// Cancel takes its input from the query string, not a body, and never removes the agent; it only
// queues a cancel on the agent's channel.
asio::awaitable<HandlerResult> handle_computer_cancel(StatePtr state, HttpRequest http) {
  auto parsed = read_cancel_query(http.query);
  if (!parsed) co_return parsed.error();
  const auto& req = *parsed;

  SPDLOG_INFO("🚫 [HTTP] Computer Agent 取消请求: user_id={}, project_id={}, session_id={}",
              req.user_id, req.project_id, req.session_id);
  if (req.user_id.empty()) co_return error_envelope(400, kCodeValidationError, "user_id is required");
  if (req.project_id.empty()) co_return error_envelope(400, kCodeValidationError, "project_id is required");

  auto answer = [](const std::string& session_id) {
    ordered_json data;
    data["success"] = true;
    data["session_id"] = session_id;
    return success_envelope(std::move(data));
  };

  std::string session_id;
  // A session id from the query is used as given and never compared with the agent's; without one
  // the project's agent supplies it, and with no agent the answer is success with an empty session
  // id.
  if (req.session_id) {
    session_id = req.session_id->text();
  } else {
    auto agent = state->chat.state->registry.get_agent(req.project_id.text());
    if (!agent) {
      SPDLOG_INFO("ℹ️  [HTTP] Agent 不存在,幂等返回成功: project_id={}", req.project_id);
      co_return answer("");
    }
    session_id = agent->session_id;
  }

  agent_abstraction::CancelSender cancel_tx;
  {
    auto agent = state->chat.state->registry.get_agent(req.project_id.text());
    if (!agent) {
      SPDLOG_INFO("ℹ️  [HTTP] Agent 不存在,幂等返回成功: session_id={}", platform::escape_for_log(session_id));
      co_return answer(session_id);
    }
    cancel_tx = agent->cancel_tx;
  }
  // A closed channel means the agent no longer reads cancels; this is reported as success too.
  if (cancel_tx.is_closed()) {
    SPDLOG_INFO("ℹ️  [HTTP] Agent 已停止,cancel channel 已关闭: session_id={}", platform::escape_for_log(session_id));
    co_return answer(session_id);
  }
  log_cancel_send(co_await send_cancel(cancel_tx, session_id), session_id);
  co_return answer(session_id);
}

// Reports whether the project has a registry record and, if so, its session, status and times in
// RFC 3339 UTC; a missing agent is no error, only is_alive false.
asio::awaitable<HandlerResult> handle_computer_status(StatePtr state, HttpRequest http) {
  auto body = json_body(http);
  if (!body) co_return body.error();
  auto parsed = read_status_request(*body);
  if (!parsed) co_return json_refusal(parsed.error());
  const auto& req = *parsed;

  SPDLOG_INFO("🔍 [HTTP] Computer Agent 状态查询: user_id={}, project_id={}", req.user_id, req.project_id);
  if (req.user_id.empty()) co_return error_envelope(400, kCodeValidationError, "user_id is required");
  if (req.project_id.empty()) co_return error_envelope(400, kCodeValidationError, "project_id is required");

  ordered_json data;
  data["user_id"] = req.user_id.text();
  data["project_id"] = req.project_id.text();
  if (auto agent = state->chat.state->registry.get_agent(req.project_id.text())) {
    SPDLOG_INFO("✅ [HTTP] Agent 状态: project_id={}, is_alive=true, session_id={}", req.project_id,
                 session_id_debug(agent->session_id));
    data["is_alive"] = true;
    data["session_id"] = agent->session_id;
    data["status"] = std::string(to_string(agent->status));
    data["last_activity"] = shared_types::format_rfc3339_utc(agent->last_activity);
    data["created_at"] = shared_types::format_rfc3339_utc(agent->created_at);
  } else {
    SPDLOG_WARN("⚠️  [HTTP] Agent 不存在: project_id={}", req.project_id);
    data["is_alive"] = false;
  }
  co_return success_envelope(std::move(data));
}

HttpAnswer forbidden_origin_answer() {
  return error_envelope(403, kCodeForbidden, "Cross-origin requests are not allowed");
}

HttpAnswer chats_at_bound_answer(std::size_t bound) {
  // The chat core's own code for a full house, with the same 200: a caller reads the code.
  return error_envelope(200, std::string(kCodeTooManyRequests),
                        fmt::format("系统繁忙：处理中的对话请求已达上限 ({} 个)，请稍后重试", bound));
}

// Chooses among three answers: a live stream while an agent works on this session, a replay of the
// latest turn's cached messages otherwise, or a single end event when nothing is cached.
asio::awaitable<HandlerResult> handle_computer_progress(StatePtr state, HttpRequest http) {
  const std::string session_id = http.params["session_id"];
  const std::string shown = platform::escape_for_log(session_id);  // the caller's, for the log
  SPDLOG_INFO("📡 [HTTP] Computer Agent 进度流订阅: session_id={}", shown);

  bool running = false;
  if (auto agent = state->chat.state->registry.get_agent_by_session(session_id)) {
    // Both are required: the agent must not be Idle and its current session must be the requested
    // one.
    running = agent->status != AgentStatus::Idle && agent->session_id == session_id;
  }
  if (!running) {
    // The latest turn's own messages, its real end (a crash's or a cancel's) last, tell more than a
    // made-up end; an earlier turn's are never replayed.
    if (auto ended = state->chat.state->session_cache.session_cache_get(session_id)) {
      auto buffered = ended->latest_turn_messages();
      if (!buffered.empty()) {
        SPDLOG_INFO("💤 [HTTP] Agent 无执行中任务，回放缓冲消息后关闭: session_id={}, count={}", shown,
                     buffered.size());
        co_return replay_stream(session_id, buffered);
      }
    }
    SPDLOG_INFO("💤 [HTTP] Agent 处于 idle 状态，发送 SessionPromptEnd 并关闭: session_id={}", shown);
    co_return single_event_stream(end_event(session_id));
  }

  // Subscribed on the entry the cache holds now: one removed meanwhile would feed nothing.
  auto feed = state->chat.state->session_cache.open_stream(session_id, kProgressStreamBufferSize);
  // Without a cache entry the answer is 404 with code SESSION_NOT_FOUND, even though the registry
  // reported the agent running a moment before.
  if (!feed) {
    SPDLOG_WARN("⚠️  [HTTP] Session 不存在: session_id={}", shown);
    co_return error_envelope(404, kCodeSessionNotFound, "Session " + session_id + " not found");
  }
  // Heartbeats follow the configured period.
  auto stream = live_progress_stream(session_id, std::move(*feed), state->config.heartbeat_period);
  SPDLOG_INFO("✅ [HTTP] SSE 流已建立: session_id={}", shown);
  co_return stream;
}

// Always 200 with the current time; it reads no runner state.
HttpAnswer health_check() {
  shared_types::HealthResponse health;
  health.timestamp = shared_types::system_now();
  return json_answer(200, shared_types::write_json(health));
}

}  // namespace brelm::agent_runner

