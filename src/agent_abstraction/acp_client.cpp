#include <agent_abstraction/acp_client.hpp>

#include <platform/outside_text.hpp>
#include <agent_abstraction/lifecycle.hpp>
#include <platform/text.hpp>
#include <shared_types/masked_lines.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <random>

namespace brelm::agent_abstraction {

namespace asio = boost::asio;
using shared_types::acp::Json;
using shared_types::acp::ProtocolError;
using Clock = std::chrono::steady_clock;

namespace {

// A line of stderr longer than this is logged in pieces.
constexpr std::size_t kMaxStderrLine = 64 * 1024;
// What one agent's standard error may put into the log; the rest is counted, not written.
constexpr std::size_t kMaxStderrLogBytes = 4 * 1024 * 1024;

// The request id a prompt carried (the chat request's, from outside), for a log line.
// Why an id the agent named for its new session is no id at all; nullopt when it is one.
std::optional<std::string> refused_session_id(const std::string& id) {
  if (id.empty()) return std::string("Agent 返回的会话 ID 为空");
  if (platform::escape_for_log(id) != id) {
    return "Agent 返回的会话 ID 含有控制字符: " + platform::quote_for_error(id);
  }
  return std::nullopt;
}

std::string opt_text(const std::optional<std::string>& s) { return s ? platform::escape_for_log(*s) : std::string("None"); }

ProtocolError client_error(int code, std::string message) {
  return ProtocolError{code, std::move(message), std::nullopt};
}

// now + secs, or none when that does not fit the clock.
std::optional<Clock::time_point> deadline_after(std::uint64_t secs) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (secs >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// One line (or piece of one) of the agent's standard error, its secrets already masked, escaped so
// that nothing the agent writes starts a line of its own or turns one around (a line holds no line
// feed; its tabs stay). Only the line end goes: indentation carries the structure of stack traces
// and printed objects.
void log_stderr_line(std::string_view masked) {
  if (!masked.empty() && masked.back() == '\r') masked.remove_suffix(1);
  if (masked.empty()) return;
  SPDLOG_WARN("[ZURA] Claude Code Agent stderr: {}", platform::escape_controls_but_lines(masked));
}

// ---------------------------------------------------------------------------------------------

// The client loop of one agent. Everything here runs on one strand: the loop itself and the
// small pumps that wait on its sources (the token, the two channels, the answer of the request in
// flight) and drop what they get into the mailbox. The loop checks the mailbox and sleeps on a
// timer that the pumps cancel, so nothing it waits for can be lost in a race.
class Client {
 public:
  Client(asio::strand<asio::any_io_executor> strand, jsonrpc::Connection& conn,
         AcpConnectionInputs& in, std::shared_ptr<CancellingSessions> cancelling, std::shared_ptr<OwnSessions> own)
      : strand_(std::move(strand)),
        conn_(conn),
        in_(in),
        cancelling_(std::move(cancelling)),
        own_(std::move(own)),
        watch_(in_.cancel_token.child_token()),
        waker_(strand_),
        cancel_gate_(strand_),
        prompt_gate_(strand_),
        pumps_done_(strand_),
        rng_(std::random_device{}()) {}

  // Must run on the strand.
  asio::awaitable<std::expected<void, ProtocolError>> run_then_close() {
    std::expected<void, ProtocolError> result;
    std::exception_ptr error;
    try {
      result = co_await run();
    } catch (...) {
      error = std::current_exception();
    }
    co_await stop_pumps();
    close_everything();
    if (error) std::rethrow_exception(error);
    co_return result;
  }

 private:
  struct Answer {
    std::uint64_t call = 0;
    jsonrpc::Outcome outcome;
  };

  // ---- pumps and the mailbox ---------------------------------------------------------------

  void wake() { waker_.cancel(); }

  // Sleeps until a pump delivers something or `deadline` passes. Callers check the mailbox first.
  asio::awaitable<void> sleep(std::optional<Clock::time_point> deadline) {
    waker_.expires_at(deadline.value_or(Clock::time_point::max()));
    co_await waker_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> wait_gate(asio::steady_timer& gate) {
    gate.expires_at(Clock::time_point::max());
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void start_pump(asio::awaitable<void> pump) {
    ++pumps_running_;
    asio::co_spawn(strand_, std::move(pump), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          SPDLOG_ERROR("[ZURA] 内部等待任务异常: {}", err.what());
        } catch (...) {
        }
      }
      if (--pumps_running_ == 0) pumps_done_.cancel();
    });
  }

  asio::awaitable<void> token_pump() {
    co_await watch_.cancelled();
    if (in_.cancel_token.is_cancelled()) wake();
  }

  asio::awaitable<void> cancel_pump() {
    for (;;) {
      while (box_cancel_ && !stopping_) co_await wait_gate(cancel_gate_);
      if (stopping_) co_return;
      auto item = co_await in_.cancel_rx.recv();
      if (stopping_) co_return;  // an item taken now is dropped; its requester sees no reply
      if (!item) {
        cancel_closed_ = true;
        wake();
        co_return;
      }
      box_cancel_ = std::move(*item);
      wake();
    }
  }

  asio::awaitable<void> prompt_pump() {
    for (;;) {
      while (box_prompt_ && !stopping_) co_await wait_gate(prompt_gate_);
      if (stopping_) co_return;
      auto item = co_await in_.prompt_rx.recv();
      if (stopping_) co_return;
      if (!item) {
        prompt_closed_ = true;
        wake();
        co_return;
      }
      box_prompt_ = std::move(*item);
      wake();
    }
  }

  asio::awaitable<void> answer_pump(std::shared_ptr<jsonrpc::Connection::Call> call, std::uint64_t id) {
    auto outcome = co_await call->wait();
    if (id == current_call_) {
      box_answer_ = Answer{id, std::move(outcome)};
      wake();
    }
  }

  // Starts a request whose answer lands in the mailbox.
  // `Params`: a tree, or params encoded ahead (a prompt).
  template <class Params>
  std::shared_ptr<jsonrpc::Connection::Call> send_request(std::string method, Params params) {
    auto call = std::make_shared<jsonrpc::Connection::Call>(conn_.start_request(method, std::move(params)));
    current_call_ = ++call_counter_;
    box_answer_.reset();
    start_pump(answer_pump(call, current_call_));
    return call;
  }

  std::optional<jsonrpc::Outcome> take_answer() {
    if (!box_answer_ || box_answer_->call != current_call_) return std::nullopt;
    auto out = std::move(box_answer_->outcome);
    box_answer_.reset();
    return out;
  }

  std::optional<SessionCancelRequest> take_cancel() {
    if (!box_cancel_) return std::nullopt;
    auto out = std::move(box_cancel_);
    box_cancel_.reset();
    cancel_gate_.cancel();
    return out;
  }

  std::optional<shared_types::acp::PromptRequest> take_prompt() {
    if (!box_prompt_) return std::nullopt;
    auto out = std::move(box_prompt_);
    box_prompt_.reset();
    prompt_gate_.cancel();
    return out;
  }

  // Ends every pump and waits for them: nothing may outlive the loop's frame.
  asio::awaitable<void> stop_pumps() {
    stopping_ = true;
    current_call_ = ++call_counter_;
    in_.prompt_rx.close();
    in_.cancel_rx.close();
    watch_.cancel();
    cancel_gate_.cancel();
    prompt_gate_.cancel();
    if (in_flight_) in_flight_->abandon();
    conn_.close();  // a cancel's line still unwritten fails, and its pump ends
    while (pumps_running_ > 0) {
      pumps_done_.expires_at(Clock::time_point::max());
      co_await pumps_done_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void close_everything() {
    // Later sends on prompt_tx / cancel_tx fail from here on.
    in_.prompt_rx.close();
    in_.cancel_rx.close();
    in_.session_id_tx = SessionIdSender();  // drops it if still unsent
    conn_.close();                           // the agent sees the end of its input
  }

  // Stops an agent that can no longer serve: the token ends it (and its process), and the closed
  // channels tell the session manager to start a new one for the next prompt.
  void stop_agent() {
    in_.prompt_rx.close();
    in_.cancel_rx.close();
    in_.cancel_token.cancel();
    in_.process_group.start_terminate(std::chrono::milliseconds(2000));
  }

  // ---- the routine ---------------------------------------------------------------------------

  asio::awaitable<std::expected<void, ProtocolError>> run() {
    auto limit = in_.options.session_new_timeout_secs.value_or(kDefaultSessionNewTimeoutSecs);

    // Initialisation. The initialize answer gets the same time limit as session/new: an agent
    // that never answers must not hold the launcher forever.
    SPDLOG_DEBUG("[ZURA] 初始化 ACP 连接...");
    auto init = co_await request_with_limit(
        "initialize", build_initialize_params(), limit,
        client_error(kErrSessionNewTimeout, fmt::format("[ZURA] initialize 超时 ({}s)", limit)));
    if (!init) co_return fail_start(init.error(), "initialize");
    SPDLOG_INFO("[ZURA] ACP 连接初始化成功");

    // Session creation.
    SPDLOG_INFO("[ZURA] 创建 ACP 会话...");
    Json request = Json::object();
    request["cwd"] = in_.cwd.string();
    request["mcpServers"] = Json(in_.mcp_servers);
    request["_meta"] = build_session_new_meta(in_.options);
    // The servers' names, commands and arguments are the chat's: the line is outside text.
    SPDLOG_INFO("new_session_request: {}", platform::OutsideText(jsonrpc::dump_lossy(session_new_log_form(request))));
    own_->expect_new_session(true);
    auto created = co_await request_with_limit(
        "session/new", std::move(request), limit,
        client_error(kErrSessionNewTimeout, fmt::format("[ZURA] new_session 超时 ({}s)", limit)));
    own_->expect_new_session(false);
    if (!created) co_return fail_start(created.error(), "session/new");
    const Json& result = *created;
    if (!result.is_object() || !result.contains("sessionId") || !result["sessionId"].is_string()) {
      co_return fail_start(client_error(jsonrpc::kInternalError,
                                        "session/new 的响应缺少 sessionId: " +
                                            jsonrpc::dump_lossy(result).substr(0, 512)),
                           "session/new");
    }
    const std::string& named = result["sessionId"].get_ref<const std::string&>();
    // An empty id names no session (no progress route reaches it); every later log line names the
    // session, and none of them may be broken up or turned around. Either is the agent's answer
    // refused, not a start that timed out.
    std::optional<std::string> refused = refused_session_id(named);
    // The agent's updates count for it from here on, once it is found to be this project's.
    if (!refused) refused = own_->claim(named);
    if (refused) {
      SPDLOG_ERROR("[ZURA] 拒绝 Agent 返回的会话: project_id={}, session_id={}, 原因: {}",
                   platform::escape_for_log(in_.project_id), platform::escape_for_log(named), *refused);
      co_return fail_start(client_error(kErrSessionRefused, *refused), "session/new");
    }
    session_id_ = named;
    SPDLOG_INFO("[ZURA] ACP 会话创建成功, session_id={}", session_id_);
    if (!in_.session_id_tx.send(SessionIdResult(session_id_))) {
      SPDLOG_ERROR("[ZURA] 无法发送会话 ID");
      co_return std::unexpected(client_error(kErrClient, "[ZURA] 无法发送会话 ID"));
    }

    // From here on the token and the channels are watched.
    start_pump(token_pump());
    start_pump(cancel_pump());
    start_pump(prompt_pump());
    co_return co_await main_loop();
  }

  // Before the session id is handed back: the launcher learns what failed.
  std::unexpected<ProtocolError> fail_start(const ProtocolError& error, std::string_view step) {
    ProtocolError described = error;
    if (error.code != kErrSessionNewTimeout) {
      described.message = fmt::format("{} 失败: {}", step, error.message);
    }
    in_.session_id_tx.send(SessionIdResult(std::unexpected(described)));
    return std::unexpected(described);
  }

  asio::awaitable<jsonrpc::Outcome> request_with_limit(std::string method, Json params,
                                                       std::uint64_t secs, ProtocolError timeout) {
    in_flight_ = send_request(std::move(method), std::move(params));
    auto deadline = deadline_after(secs);
    for (;;) {
      if (auto answer = take_answer()) {
        in_flight_.reset();
        co_return std::move(*answer);
      }
      if (deadline && Clock::now() >= *deadline) {
        in_flight_->abandon();
        in_flight_.reset();
        co_return std::unexpected(timeout);
      }
      co_await sleep(deadline);
    }
  }

  asio::awaitable<std::expected<void, ProtocolError>> main_loop() {
    enum Source { kToken = 0, kCancel = 1, kPrompt = 2 };
    for (;;) {
      // Sources are tried in a rotating order that starts at a random one, so none starves.
      std::array<bool, 3> ready{in_.cancel_token.is_cancelled(), box_cancel_.has_value(),
                                box_prompt_.has_value()};
      auto start = static_cast<std::size_t>(rng_() % 3);
      int chosen = -1;
      for (std::size_t i = 0; i < 3 && chosen < 0; ++i) {
        auto src = (start + i) % 3;
        if (ready[src]) chosen = static_cast<int>(src);
      }
      if (chosen == kToken) {
        co_await idle_token_steps();
        co_return std::expected<void, ProtocolError>{};
      }
      if (chosen == kCancel) {
        idle_cancel_steps(std::move(*take_cancel()));
        continue;
      }
      if (chosen == kPrompt) {
        if (co_await prompt_steps(std::move(*take_prompt()))) {
          co_return std::expected<void, ProtocolError>{};
        }
        continue;
      }
      if (cancel_closed_ && prompt_closed_) {
        SPDLOG_INFO("[ZURA] 通道已关闭，退出");
        co_return std::expected<void, ProtocolError>{};
      }
      co_await sleep(std::nullopt);
    }
  }

  asio::awaitable<void> idle_token_steps() {
    auto& notifier = *in_.notifier;
    if (in_.abnormal_exit && in_.abnormal_exit->load()) {
      SPDLOG_WARN("[ZURA] Agent 进程异常退出，发送 SSE 错误通知并断开连接: project_id={}, session_id={}",
                   in_.project_id, session_id_);
      auto r = co_await notifier.notify_prompt_error(
          in_.project_id, session_id_, client_error(kErrClient, "Agent 进程异常退出，请重试"),
          std::nullopt);
      if (!r) {
        SPDLOG_ERROR("[ZURA] 发送 Agent 退出错误通知失败: {}", r.error());
      } else {
        SPDLOG_INFO("[ZURA] 已发送 Agent 退出错误通知: project_id={}", in_.project_id);
      }
    } else {
      auto r = co_await notifier.notify_prompt_end(in_.project_id, session_id_, StopReason::Cancelled,
                                                   std::string("用户取消任务"), std::nullopt);
      if (!r) {
        SPDLOG_ERROR("[ZURA] 发送 PromptEnd (Cancelled) 通知失败: {}", r.error());
      } else {
        SPDLOG_INFO("[ZURA] 已发送 PromptEnd (Cancelled) 通知，状态将回退 Idle: project_id={}, session_id={}",
                     in_.project_id, session_id_);
      }
    }
  }

  std::string cancel_target(const SessionCancelRequest& req) const {
    const Json& n = req.notification;
    if (n.is_object()) {
      auto it = n.find("sessionId");
      if (it != n.end() && it->is_string()) return it->get<std::string>();
    }
    return session_id_;
  }

  // Queues session/cancel, behind what was queued before and ahead of what follows. The loop does
  // not wait for the line: an agent that reads nothing more holds it back for good. A pump answers
  // the requester once the line is written, or fails with the connection.
  void send_cancel(const std::string& target, platform::OneshotSender<CancelReply> reply) {
    Json params = Json::object();
    params["sessionId"] = target;
    start_pump(answer_cancel(conn_.notify("session/cancel", std::move(params)), std::move(reply), target));
  }

  asio::awaitable<void> answer_cancel(asio::awaitable<std::expected<void, ProtocolError>> write,
                                      platform::OneshotSender<CancelReply> reply, std::string target) {
    auto sent = co_await std::move(write);
    if (sent) {
      SPDLOG_INFO("[ZURA] 取消通知已发送");
      reply.send(CancelReply{});
    } else if (stopping_) {
      SPDLOG_WARN("[ZURA] Agent 已停止，取消通知未写出: session_id={}", platform::escape_for_log(target));
      reply.send(CancelReply(std::unexpected(std::string("发送取消通知失败: Agent 已停止"))));
    } else {
      auto debug = jsonrpc::describe(sent.error());
      SPDLOG_ERROR("[ZURA] 发送取消通知失败: {}", debug);
      reply.send(CancelReply(std::unexpected("发送取消通知失败: " + debug)));
    }
  }

  void idle_cancel_steps(SessionCancelRequest req) {
    auto target = cancel_target(req);
    SPDLOG_INFO("[ZURA] 收到取消请求: session_id={}", platform::escape_for_log(target));
    send_cancel(target, std::move(req.reply));
  }

  // How one prompt's wait went.
  struct PromptWait {
    enum class End { Answered, Token, CancelWait };
    End end = End::Answered;
    std::optional<jsonrpc::Outcome> answer;
    bool cancel_pending = false;
    bool waited_for_exit = false;
    Clock::time_point cancel_deadline{};
    bool late_wait = false;  // the caller's stream has ended; the agent's answer is still awaited
    std::vector<std::string> marked;  // sessions marked as being cancelled by this prompt
  };

  // Runs one prompt and reports its outcome. True when the loop is to end.
  asio::awaitable<bool> prompt_steps(shared_types::acp::PromptRequest prompt) {
    SPDLOG_DEBUG("[ZURA] 处理 Prompt 请求");
    const auto request_id = prompt.request_id;
    co_await report_prompt_start(request_id);
    // Encoded where the prompt was built: this strand only hands its text on.
    in_flight_ = send_request("session/prompt", jsonrpc::EncodedParams{std::move(prompt.json)});
    PromptWait wait = co_await await_prompt_answer(request_id);
    if (wait.end == PromptWait::End::CancelWait) {
      // The agent ignores the cancel and may still be working: marking it idle would let the
      // next prompt run beside the old turn. Stop it; the next prompt starts a new agent.
      SPDLOG_WARN("[ZURA] Agent 未响应取消，停止 Agent，下次请求将重新启动: project_id={}, session_id={}",
                   in_.project_id, session_id_);
      stop_agent();
      co_return true;
    }
    auto outcome = prompt_outcome(wait);
    co_return co_await report_prompt_end(std::move(outcome), wait, request_id);
  }

  asio::awaitable<void> report_prompt_start(const std::optional<std::string>& request_id) {
    if (auto r = co_await in_.notifier->notify_prompt_start(in_.project_id, session_id_, request_id); !r) {
      SPDLOG_ERROR("[ZURA] 发送 PromptStart 通知失败: {}", r.error());
    } else {
      SPDLOG_INFO("[ZURA] PromptStart 通知已发送: session_id={}, request_id={}", session_id_,
                   opt_text(request_id));
    }
  }

  // Waits for the prompt's answer, the agent's token, or a cancel the agent does not answer in time.
  asio::awaitable<PromptWait> await_prompt_answer(const std::optional<std::string>& request_id) {
    PromptWait wait;
    for (;;) {
      // Strict priority: token, cancel wait, cancel request, answer.
      if (in_.cancel_token.is_cancelled()) {
        wait.end = PromptWait::End::Token;
        break;
      }
      if (wait.cancel_pending && Clock::now() >= wait.cancel_deadline) {
        if (wait.late_wait) {
          wait.end = PromptWait::End::CancelWait;
          break;
        }
        co_await end_turn_before_answer(request_id, wait);
        continue;
      }
      if (auto req = take_cancel()) {
        cancel_during_prompt(std::move(*req), wait);
        continue;
      }
      if (!wait.answer) wait.answer = take_answer();
      if (wait.answer) {
        // The agent's output ended: its exit is about to be signalled. Wait for that briefly, so
        // the exit is reported once, as an exit, rather than as a broken answer followed by it.
        if (!*wait.answer && !conn_.is_open() && !wait.waited_for_exit) {
          wait.waited_for_exit = true;
          auto until = Clock::now() + in_.timing.exit_signal_wait;
          while (!in_.cancel_token.is_cancelled() && Clock::now() < until) co_await sleep(until);
          continue;
        }
        break;
      }
      co_await sleep(wait.cancel_pending ? std::optional<Clock::time_point>(wait.cancel_deadline) : std::nullopt);
    }
    for (auto& id : wait.marked) cancelling_->remove(id);
    if (in_flight_) {
      in_flight_->abandon();  // an answer still to come is left to the connection
      in_flight_.reset();
    }
    co_return wait;
  }

  // The cancel wait has passed: the caller is told the turn was cancelled now; the agent keeps its
  // session (and the project stays busy) a while longer in case its answer is only late.
  asio::awaitable<void> end_turn_before_answer(const std::optional<std::string>& request_id, PromptWait& wait) {
    SPDLOG_WARN("[ZURA] 取消后等待 Prompt 响应超时 (10s)，强制返回");
    SPDLOG_INFO("[ZURA] 取消超时，发送 PromptEnd (Cancelled): session_id={}", session_id_);
    // Named: GCC 12 destroys a temporary twice when it lives across a co_await.
    SessionEvent busy_end{in_.project_id, session_id_, request_id,
                          session_event::PromptEnd{StopReason::Cancelled,
                                                   std::string("用户取消任务（Agent 响应超时）"),
                                                   /*agent_free=*/false}};
    auto r = co_await in_.notifier->notify(std::move(busy_end));
    if (!r) SPDLOG_ERROR("[ZURA] 发送 PromptEnd (Cancelled) 通知失败: {}", r.error());
    wait.late_wait = true;
    wait.cancel_deadline = Clock::now() + in_.timing.late_answer_wait;
  }

  // A cancel request while the prompt runs: sent once; a second is answered at once. The wait for
  // the answer counts from the cancel, whatever its line's write is doing; a line that cannot be
  // written ends with the connection.
  void cancel_during_prompt(SessionCancelRequest req, PromptWait& wait) {
    if (wait.cancel_pending) {
      SPDLOG_INFO("[ZURA] 已有取消请求在处理中，直接返回成功");
      req.reply.send(CancelReply{});
      return;
    }
    auto target = cancel_target(req);
    SPDLOG_INFO("[ZURA] 在 Prompt 处理中收到取消请求: session_id={}", platform::escape_for_log(target));
    cancelling_->add(target);  // before the agent can ask again for this turn
    wait.marked.push_back(target);
    wait.cancel_pending = true;
    wait.cancel_deadline = Clock::now() + in_.timing.cancel_wait;
    send_cancel(target, std::move(req.reply));
  }

  // The outcome of a prompt that was answered or ended by the token: a stop reason, or an error.
  std::expected<StopReason, ProtocolError> prompt_outcome(const PromptWait& wait) const {
    if (wait.end == PromptWait::End::Token) {
      if (in_.abnormal_exit && in_.abnormal_exit->load()) {
        SPDLOG_WARN("[ZURA] Prompt 处理中检测到 Agent 进程异常退出: project_id={}, session_id={}",
                     in_.project_id, session_id_);
        return std::unexpected(client_error(kErrClient, "Agent 进程异常退出，请重试"));
      }
      SPDLOG_INFO("[ZURA] Prompt 处理中收到取消信号: project_id={}, session_id={}", in_.project_id,
                   session_id_);
      return std::unexpected(client_error(kErrSessionCancelled, "会话已取消"));
    }
    if (!*wait.answer) return std::unexpected(wait.answer->error());
    const Json& r = **wait.answer;
    std::optional<StopReason> reason;
    if (r.is_object() && r.contains("stopReason") && r["stopReason"].is_string()) {
      reason = shared_types::acp::stop_reason_from_wire(r["stopReason"].get<std::string>());
    }
    if (reason) return *reason;
    return std::unexpected(client_error(
        jsonrpc::kInternalError, "无法解析 session/prompt 的响应: " + jsonrpc::dump_lossy(r).substr(0, 512)));
  }

  // Tells the caller how the prompt ended. True when the loop is to end.
  asio::awaitable<bool> report_prompt_end(std::expected<StopReason, ProtocolError> outcome, const PromptWait& wait,
                                          const std::optional<std::string>& request_id) {
    auto& notifier = *in_.notifier;
    if (wait.late_wait) {
      // The caller's stream already has its end; the late answer only frees the project.
      SPDLOG_INFO("[ZURA] 取消超时后 Agent 已响应，会话保留: session_id={}", session_id_);
      SessionEvent settled{in_.project_id, session_id_, request_id,
                           session_event::PromptEnd{outcome.value_or(StopReason::Cancelled), std::nullopt,
                                                    /*agent_free=*/true, /*to_stream=*/false}};
      auto r = co_await notifier.notify(std::move(settled));
      if (!r) SPDLOG_ERROR("[ZURA] 发送 PromptEnd 通知失败: {}", r.error());
      co_return in_.cancel_token.is_cancelled();
    }
    if (outcome) {
      SPDLOG_DEBUG("[ZURA] Prompt 响应: stop_reason={}", shared_types::acp::to_log(*outcome));
      auto r = co_await notifier.notify_prompt_end(in_.project_id, session_id_, *outcome,
                                                   std::nullopt, request_id);
      if (!r) {
        SPDLOG_ERROR("[ZURA] 发送 PromptEnd 通知失败: {}", r.error());
      } else {
        SPDLOG_INFO("[ZURA] PromptEnd 通知已发送: session_id={}, request_id={}", session_id_,
                     opt_text(request_id));
      }
      co_return false;
    }
    if (wait.cancel_pending) {
      // No time-out happened here: the cancelled turn ended otherwise, and its end says how.
      std::string cause = wait.end != PromptWait::End::Token ? "用户取消任务（Agent 以错误结束了被取消的任务）"
                          : (in_.abnormal_exit && in_.abnormal_exit->load()) ? "用户取消任务（Agent 进程已退出）"
                                                                             : "用户取消任务（会话已停止）";
      SPDLOG_INFO("[ZURA] 取消后 Prompt 未正常结束，发送 PromptEnd (Cancelled): session_id={}, cause={}", session_id_,
                  cause);
      auto r = co_await notifier.notify_prompt_end(in_.project_id, session_id_, StopReason::Cancelled,
                                                   std::move(cause), request_id);
      if (!r) SPDLOG_ERROR("[ZURA] 发送 PromptEnd (Cancelled) 通知失败: {}", r.error());
    } else {
      SPDLOG_ERROR("[ZURA] Prompt 请求失败: {}", jsonrpc::describe(outcome.error()));
      auto r = co_await notifier.notify_prompt_error(in_.project_id, session_id_, outcome.error(),
                                                     request_id);
      if (!r) SPDLOG_ERROR("[ZURA] 发送 PromptError 通知失败: {}", r.error());
      if (!conn_.is_open() && !in_.cancel_token.is_cancelled()) {
        // Nothing more can be answered on this connection, yet no exit was signalled: stop the
        // agent so that the next prompt gets a working one.
        SPDLOG_WARN("[ZURA] Agent 输出已结束，停止 Agent: project_id={}, session_id={}",
                     in_.project_id, session_id_);
        stop_agent();
      }
    }
    if (in_.cancel_token.is_cancelled()) {
      SPDLOG_INFO("[ZURA] Prompt 处理完成且 cancel_token 已取消，退出");
      co_return true;
    }
    co_return false;
  }

  asio::strand<asio::any_io_executor> strand_;
  jsonrpc::Connection& conn_;
  AcpConnectionInputs& in_;
  std::shared_ptr<CancellingSessions> cancelling_;
  std::shared_ptr<OwnSessions> own_;
  platform::CancellationToken watch_;  // fires with the agent's token, or when the loop ends
  asio::steady_timer waker_;
  asio::steady_timer cancel_gate_;
  asio::steady_timer prompt_gate_;
  asio::steady_timer pumps_done_;
  int pumps_running_ = 0;
  bool stopping_ = false;
  std::string session_id_;
  std::shared_ptr<jsonrpc::Connection::Call> in_flight_;
  std::uint64_t call_counter_ = 0;
  std::uint64_t current_call_ = 0;
  // The mailbox.
  std::optional<SessionCancelRequest> box_cancel_;
  std::optional<shared_types::acp::PromptRequest> box_prompt_;
  std::optional<Answer> box_answer_;
  bool cancel_closed_ = false;
  bool prompt_closed_ = false;
  std::minstd_rand rng_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

Json build_initialize_params() {
  return Json{{"protocolVersion", shared_types::acp::kProtocolVersion},
              {"clientCapabilities",
               {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
              {"clientInfo", {{"name", kAcpClientName}, {"title", nullptr}, {"version", kAcpClientVersion}}}};
}

Json session_new_log_form(Json request) {
  // MCP server entries: env values and headers masked, secrets in arguments and URLs masked.
  if (auto servers = request.find("mcpServers"); servers != request.end() && servers->is_array()) {
    for (auto& server : *servers) {
      if (!server.is_object()) continue;
      for (const char* list : {"env", "headers"}) {
        auto entries = server.find(list);
        if (entries == server.end() || !entries->is_array()) continue;
        for (auto& entry : *entries) {
          if (!entry.is_object() || !entry.contains("value") || !entry["value"].is_string()) continue;
          // Every value, whatever its name: tokens hide under plain names too.
          entry["value"] = shared_types::mask_secret(entry["value"].get<std::string>());
        }
      }
      if (auto args = server.find("args"); args != server.end() && args->is_array()) {
        std::vector<std::string> texts;
        for (const auto& a : *args) texts.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        *args = Json(shared_types::mask_args(texts));
      }
      if (auto url = server.find("url"); url != server.end() && url->is_string())
        *url = shared_types::mask_url_credentials(url->get<std::string>());
    }
  }
  // The system prompt by its length only.
  if (auto meta = request.find("_meta"); meta != request.end() && meta->is_object()) {
    if (auto sp = meta->find("systemPrompt"); sp != meta->end()) {
      if (sp->is_object() && sp->contains("append") && (*sp)["append"].is_string()) {
        (*sp)["append"] = fmt::format("<{} bytes>", (*sp)["append"].get<std::string>().size());
      } else if (sp->is_string()) {
        *sp = fmt::format("<{} bytes>", sp->get<std::string>().size());
      }
    }
  }
  return request;
}

Json build_session_new_meta(const AcpSessionOptions& options) {
  Json meta = Json::object();
  if (options.system_prompt) meta["systemPrompt"] = Json{{"append", *options.system_prompt}};
  Json opts = {{"settingSources", Json::array({"project"})}};
  if (options.resume_session_id) opts["resume"] = *options.resume_session_id;
  meta["claudeCode"] = Json{{"options", std::move(opts)}};
  if (options.extra_meta && options.extra_meta->is_object()) {
    for (auto it = options.extra_meta->begin(); it != options.extra_meta->end(); ++it) {
      if (!meta.contains(it.key())) meta[it.key()] = it.value();
    }
  }
  return meta;
}

Json choose_permission_outcome(const Json& options) {
  const Json* chosen = nullptr;
  if (options.is_array() && !options.empty()) {
    for (const char* kind : {"allow_always", "allow_once"}) {
      for (const auto& o : options) {
        // An option whose kind is not text matches no kind (value() would throw on it).
        auto k = o.is_object() ? o.find("kind") : o.end();
        if (k != o.end() && k->is_string() && *k == kind) {
          chosen = &o;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) chosen = &options.front();
  }
  if (!chosen || !chosen->is_object() || !chosen->contains("optionId")) {
    return Json{{"outcome", "cancelled"}};
  }
  return Json{{"outcome", "selected"}, {"optionId", (*chosen)["optionId"]}};
}

void CancellingSessions::add(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ids_.insert(session_id);
}

void CancellingSessions::remove(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(session_id); it != ids_.end()) ids_.erase(it);
}

bool CancellingSessions::contains(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(session_id);
}

void OwnSessions::add(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ids_.insert(session_id);
}

bool OwnSessions::contains(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(session_id);
}

void OwnSessions::take_new_session_answer(std::string_view line) {
  if (!expecting_.load() || line.find("\"sessionId\"") == std::string_view::npos) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto message = jsonrpc::decode(line);
  if (!message || message->kind != jsonrpc::Message::Kind::Response || !message->outcome) return;
  const Json& result = *message->outcome;
  if (!result.is_object() || !result.contains("sessionId") || !result["sessionId"].is_string()) return;
  (void)claim(result["sessionId"].get<std::string>());
}

std::optional<std::string> OwnSessions::claim(const std::string& session_id) {
  if (contains(session_id)) return std::nullopt;
  if (platform::escape_for_log(session_id) != session_id) return std::string("会话 ID 含有控制字符");
  if (claim_) {
    if (auto refused = claim_(session_id)) return refused;
  }
  add(session_id);
  return std::nullopt;
}

namespace {

// An update that names a session this connection did not create or load.
bool foreign_update(const OwnSessions* own, const std::string& project_id, const std::string& session_id) {
  if (own && own->contains(session_id)) return false;
  SPDLOG_WARN("[ZURA] 丢弃不属于本连接会话的更新: project_id={}, session_id={}", platform::escape_for_log(project_id),
              platform::escape_for_log(session_id));
  return true;
}

}  // namespace

asio::awaitable<bool> handle_session_update(std::string method, Json params, std::string project_id,
                                            std::shared_ptr<SessionEventNotifier> notifier,
                                            std::shared_ptr<const OwnSessions> own) {
  if (method != "session/update") {
    SPDLOG_DEBUG("[ZURA] 跳过非 session/update 通知 method={}", platform::escape_for_log(method));
    co_return false;
  }
  // Update kinds we do not know are forwarded as they are; only a notification without a
  // session id or an update is dropped.
  std::string err;
  if (!params.is_object()) {
    err = "params is not an object";
  } else if (!params.contains("sessionId") || !params["sessionId"].is_string()) {
    err = "missing field `sessionId`";
  } else if (!params.contains("update") || !params["update"].is_object()) {
    err = "missing field `update`";
  }
  if (!err.empty()) {
    SPDLOG_WARN("[ZURA] SessionNotification 解析失败，跳过此消息但保持连接 err={} method={} params={}",
                 err, platform::escape_for_log(method), platform::escape_for_log(jsonrpc::dump_lossy(params)));
    co_return true;
  }
  std::string session_id = params["sessionId"].get<std::string>();
  if (foreign_update(own.get(), project_id, session_id)) co_return true;
  Json update = std::move(params["update"]);
  if (spdlog::should_log(spdlog::level::debug))
    SPDLOG_DEBUG("[ZURA] SessionNotification: project_id={}, session_id={}, update={}",
                  platform::escape_for_log(project_id), platform::escape_for_log(session_id),
                  platform::escape_for_log(jsonrpc::dump_lossy(update)));
  auto request_id = request_id_from_meta(params);
  auto r = co_await notifier->notify_session_update(project_id, session_id, std::move(request_id),
                                                    std::move(update));
  if (!r) {
    SPDLOG_ERROR("[ZURA] 推送会话更新失败: project_id={}, session_id={}, error={}",
                  platform::escape_for_log(project_id), platform::escape_for_log(session_id),
                  platform::escape_for_log(r.error()));
  }
  co_return true;
}

bool take_session_update_line(std::string_view line, const std::string& project_id,
                              SessionEventNotifier& notifier, const OwnSessions& own) {
  if (spdlog::should_log(spdlog::level::debug)) return false;
  auto rendered = shared_types::render_session_update_line(line, jsonrpc::kMaxNesting);
  if (!rendered) return false;
  if (foreign_update(&own, project_id, rendered->session_id)) return true;
  auto r = notifier.notify_rendered_update({project_id, *rendered});
  if (!r) return false;
  if (!*r) {
    SPDLOG_ERROR("[ZURA] 推送会话更新失败: project_id={}, session_id={}, error={}",
                  platform::escape_for_log(project_id), platform::escape_for_log(rendered->session_id),
                  platform::escape_for_log(r->error()));
  }
  return true;
}

asio::awaitable<std::optional<jsonrpc::Outcome>> handle_permission_request(
    std::string method, Json params, std::shared_ptr<const CancellingSessions> cancelling) {
  if (method != "session/request_permission") co_return std::nullopt;
  if (spdlog::should_log(spdlog::level::debug))
    SPDLOG_DEBUG("[ZURA] 权限请求: {}", platform::escape_for_log(jsonrpc::dump_lossy(params)));
  if (!params.is_object() || !params.contains("options") || !params["options"].is_array()) {
    co_return jsonrpc::Outcome(std::unexpected(
        ProtocolError{jsonrpc::kInvalidParams, "Invalid params: missing field `options`", std::nullopt}));
  }
  std::string session_id =
      params.contains("sessionId") && params["sessionId"].is_string() ? params["sessionId"].get<std::string>() : "";
  if (cancelling && cancelling->contains(session_id)) {
    co_return jsonrpc::Outcome(Json{{"outcome", Json{{"outcome", "cancelled"}}}});
  }
  co_return jsonrpc::Outcome(Json{{"outcome", choose_permission_outcome(params["options"])}});
}

asio::awaitable<void> run_acp_connection(AcpConnectionInputs in) {
  auto ex = co_await asio::this_coro::executor;
  jsonrpc::Connection conn(ex, std::move(in.agent_stdout), std::move(in.agent_stdin),
                           kAcpConnectionName);
  auto cancelling = std::make_shared<CancellingSessions>();
  // The sessions it takes are this project's until the connection ends.
  auto own = std::make_shared<OwnSessions>();
  if (in.notifier) {
    own->set_claim([notifier = in.notifier, project_id = in.project_id,
                    owner = static_cast<const void*>(own.get())](const std::string& session_id) {
      return notifier->claim_session(project_id, session_id, owner);
    });
  }
  struct Release {
    std::shared_ptr<SessionEventNotifier> notifier;
    const void* owner;
    ~Release() {
      if (notifier) notifier->release_sessions(owner);
    }
  } release{in.notifier, own.get()};
  conn.add_line_handler([own](std::string_view line) {
    own->take_new_session_answer(line);
    return false;  // only looked at: the connection handles the answer as ever
  });
  conn.add_notification_handler(
      [project_id = in.project_id, notifier = in.notifier, own](const std::string& method, Json& params) {
        // An update's params are taken, not copied; any other notification is passed on whole.
        return handle_session_update(method, method == "session/update" ? std::move(params) : Json(), project_id,
                                     notifier, own);
      });
  if (in.notifier) {
    conn.add_line_handler([project_id = in.project_id, notifier = in.notifier, own](std::string_view line) {
      return take_session_update_line(line, project_id, *notifier, *own);
    });
  }
  conn.add_request_handler([cancelling](const std::string& method, const Json& params) {
    return handle_permission_request(method, params, cancelling);
  });

  // The client runs on a strand of its own; the connection's I/O beside it.
  auto strand = asio::make_strand(ex);
  Client client(strand, conn, in, cancelling, own);
  auto io_result = std::make_shared<std::expected<void, std::string>>();
  auto client_result = std::make_shared<std::expected<void, ProtocolError>>();
  auto io = platform::spawn_task(ex, [](jsonrpc::Connection& c, std::shared_ptr<std::expected<void, std::string>> out)
                               -> asio::awaitable<void> { *out = co_await c.run(); }(conn, io_result));
  auto loop = platform::spawn_task(strand, [](Client& c, std::shared_ptr<std::expected<void, ProtocolError>> out)
                                     -> asio::awaitable<void> { *out = co_await c.run_then_close(); }(
                                     client, client_result));
  co_await loop.join();
  conn.close();  // also when the loop ended on an exception
  co_await io.join();
  if (!*client_result) {
    SPDLOG_ERROR("[ZURA] Claude Code ACP Agent 连接失败: {}", jsonrpc::describe(client_result->error()));
  }
  if (!*io_result) SPDLOG_ERROR("[ZURA] Claude Code ACP Agent 连接失败: {}", io_result->error());
}

asio::awaitable<void> read_agent_stderr(asio::posix::stream_descriptor agent_stderr,
                                        platform::CancellationToken cancel_token, std::vector<std::string> secrets) {
  // Masked whole before a long line is cut, so no secret is split between two pieces; the
  // secrets the agent was given are masked whatever words stand around them.
  shared_types::MaskedLineOptions options;
  options.max_line = kMaxStderrLine;
  options.secrets = std::move(secrets);
  options.on_cancelled = [] { SPDLOG_DEBUG("[ZURA] stderr 读取任务收到取消信号"); };
  options.on_error = [](const boost::system::error_code& ec) {
    SPDLOG_ERROR("[ZURA] 读取 stderr 失败: {}", ec.message());
  };
  struct Budget {
    std::size_t logged = 0;
    std::size_t left_out_bytes = 0;
    std::size_t left_out_lines = 0;
  };
  auto budget = std::make_shared<Budget>();
  auto on_line = [budget](std::string_view masked) {
    if (budget->left_out_bytes == 0 && budget->logged + masked.size() <= kMaxStderrLogBytes) {
      budget->logged += masked.size();
      log_stderr_line(masked);
      return;
    }
    if (budget->left_out_bytes == 0) {
      SPDLOG_WARN("[ZURA] Agent stderr 已达 {} MiB 上限，其余输出不再写入日志", kMaxStderrLogBytes >> 20);
    }
    budget->left_out_bytes += masked.size();
    ++budget->left_out_lines;
  };
  // Past the bound a line is only counted: an agent flooding its standard error costs no masking.
  options.wanted = [budget] { return budget->left_out_bytes == 0; };
  options.on_skipped = [budget](std::size_t bytes) {
    budget->left_out_bytes += bytes;
    ++budget->left_out_lines;
  };
  co_await shared_types::read_masked_lines(std::move(agent_stderr), std::move(cancel_token), std::move(on_line),
                                           std::move(options));
  if (budget->left_out_bytes > 0) {
    SPDLOG_WARN("[ZURA] Agent stderr 未写入日志: {} 字节, {} 行", budget->left_out_bytes, budget->left_out_lines);
  }
}

}  // namespace brelm::agent_abstraction
