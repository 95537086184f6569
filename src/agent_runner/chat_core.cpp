/*
 * handle_chat_core takes one chat request through agent lookup, project reservation, optional
 * directory creation, model-provider storage and a worker-state check, then queues it on the
 * runtime's sender and waits on a oneshot for the worker's receipt. The PendingGuard holds the
 * project from the busy test onward and is committed only after a receipt arrives, so every
 * earlier return leaves it uncommitted. envelope_code and refusal_kind_of_code translate between
 * refusal kinds and the envelope code strings in both directions, and the UUID helpers make the
 * service ids.
 */
#include <agent_runner/chat_core.hpp>

#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_worker.hpp>
#include <agent_runner/runner_state.hpp>
#include <platform/oneshot.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include <system_error>

namespace brelm::agent_runner {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- UUIDs ----

namespace {
boost::uuids::uuid new_uuid() {
  // One generator per thread, so concurrent callers never share generator state.
  thread_local boost::uuids::random_generator gen;
  return gen();
}
}  // namespace

std::string new_uuid_v4_hyphenated() { return boost::uuids::to_string(new_uuid()); }

std::string new_uuid_v4_simple() {
  std::string s = new_uuid_v4_hyphenated();
  // The hyphenated 8-4-4-4-12 form loses its four hyphens, leaving 32 hex digits.
  std::erase(s, '-');
  return s;
}

// ---- handle_chat_core ----

namespace {

// A refusal naming the request's project and session (empty when there is none).
ChatRefusal naming(const agent_abstraction::PromptMessage& r) {
  ChatRefusal named;
  named.project_id = r.project_id;
  // A request without a session is named with an empty session id.
  named.session_id = r.session_id.value_or(std::string());
  return named;
}

std::unexpected<ChatRefusal> failure(ChatRefusal named, ChatRefusalKind kind, std::string message) {
  named.kind = kind;
  named.message = std::move(message);
  return std::unexpected(std::move(named));
}

std::unexpected<ChatRefusal> busy(const agent_abstraction::PromptMessage& r, AgentStatus status) {
  SPDLOG_INFO("[ChatHandler] Agent Busy，返回 9010 错误: project_id={}, status={}, session_id={}", r.project_id,
               to_string(status), r.session_id);
  return failure(naming(r), ChatRefusalKind::AgentBusy, kAgentBusyMessage);
}

}  // namespace

asio::awaitable<ChatCoreResult> handle_chat_core(ChatContext ctx, ChatCoreRequest call) {
  AgentRegistry& registry = ctx.state->registry;
  agent_abstraction::PromptMessage& request = call.prompt;
  SPDLOG_INFO("[ChatHandler] 开始处理请求: project_id={}, session_id={}, prompt_len={}, has_model_config={}",
               request.project_id, request.session_id, request.prompt.size(),
               call.model_provider.has_value());

  // Find the agent: by the session first (it may belong to another project), then by project.
  std::optional<AgentInfo> agent;
  if (request.session_id) {
    SPDLOG_INFO("[ChatHandler] 通过 session_id 查找 Agent: session_id={}", platform::escape_for_log(*request.session_id));
    agent = registry.get_agent_by_session(*request.session_id);
  }
  if (!agent) {
    SPDLOG_INFO("[ChatHandler] 通过 project_id 查找 Agent: project_id={}", request.project_id);
    agent = registry.get_agent(request.project_id);
  }
  // A busy agent found by either lookup is refused before any reservation. The copy is then
  // dropped because only the reservation's own busy test decides from here on.
  if (agent && is_busy(agent->status)) co_return busy(request, agent->status);
  agent.reset();

  // The busy test and the reservation of the project are one step in the registry, so two
  // simultaneous requests for an idle project cannot both pass.
  auto reserved = PendingGuard::try_new(registry, request.project_id);
  // The error carries the status that made the project busy, which busy() logs.
  if (!reserved) co_return busy(request, reserved.error());
  PendingGuard guard = std::move(*reserved);
  SPDLOG_INFO("[ChatHandler] 创建 PendingGuard: project_id={}", request.project_id);

  if (request.session_id) {
    // Only a session the registry no longer maps to a project has its session-cache entry dropped,
    // and only when that entry is settled.
    if (registry.project_of_session(*request.session_id)) {
      SPDLOG_INFO("[ChatHandler] 复用已存在的 session: session_id={}", platform::escape_for_log(*request.session_id));
    } else if (ctx.state->session_cache.session_cache_remove_settled(*request.session_id)) {
      // A turn still awaiting its end keeps the entry: a stop's end reaches its stream a moment
      // after the registry has forgotten the session.
      SPDLOG_INFO("[ChatHandler] session 不存在，移除无效 session: session_id={}", platform::escape_for_log(*request.session_id));
    }
  }

  SPDLOG_INFO("[ChatHandler] 项目工作目录: {}, service_type={}", platform::escape_for_log(request.project_path.string()),
               agent_abstraction::to_string(request.service_type));
  // The chat route may have made the folder already; making it again here would repeat the work.
  if (!call.project_dir_made) {
    if (auto ec = co_await create_directories_blocking(*ctx.blocking, request.project_path, ctx.projects_root)) {
      SPDLOG_ERROR("[ChatHandler] 创建项目目录失败: {}", ec.message());
      co_return failure(naming(request), ChatRefusalKind::InternalServerError, "创建项目目录失败: " + ec.message());
    }
  }

  // The worker checks this id when it registers the session or clears the pending placeholder, so
  // a project stopped meanwhile is recognised.
  request.reservation = guard.reservation_id();

  std::optional<std::string> service_uuid;
  if (call.model_provider) {
    const auto& mp = *call.model_provider;
    // A fresh id per call, under which the provider config is stored for the worker.
    service_uuid = new_uuid_v4_hyphenated();
    SPDLOG_DEBUG(
        "[ChatHandler] 使用模型配置: provider={}, model={}, base_url={}, api_protocol={}, requires_openai_auth={}, "
        "service_uuid={}",
        platform::escape_for_log(mp.name), platform::escape_for_log(mp.default_model),
        platform::escape_for_log(shared_types::mask_url(mp.base_url)), mp.api_protocol, mp.requires_openai_auth,
        *service_uuid);
    if (ctx.state->api_configs) ctx.state->api_configs->insert(*service_uuid, shared_types::clone_model_provider_config(mp));
    if (ctx.state->project_services) {
      // One provider per project: the one this uuid replaces is no longer reachable.
      auto replaced = ctx.state->project_services->insert(request.project_id, *service_uuid);
      // Example: project P held uuid A. Inserting B returns A, and A's config is erased, so the
      // config map keeps one entry per project.
      if (replaced && *replaced != *service_uuid && ctx.state->api_configs) ctx.state->api_configs->erase(*replaced);
    }
    SPDLOG_INFO("[ChatHandler] 已存储 API 配置: service_uuid={}, provider_name={}, base_url={}", *service_uuid,
                 platform::escape_for_log(mp.name), platform::escape_for_log(shared_types::mask_url(mp.base_url)));
  } else {
    SPDLOG_WARN("[ChatHandler] 未提供模型配置，将使用环境变量或默认配置");
  }

  // A missing runtime counts as Stopped, so it is refused here and never dereferenced when the
  // sender is taken below. Starting goes ahead with a warning.
  switch (ctx.runtime ? ctx.runtime->state().load() : WorkerState::Stopped) {
    case WorkerState::Starting:
      SPDLOG_WARN("[ChatHandler] Agent Worker 正在启动，请求可能会延迟");
      break;
    case WorkerState::Running:
      break;
    case WorkerState::Stopped:
    case WorkerState::StoppedLike:
      SPDLOG_ERROR("[ChatHandler] Agent Worker 不可用");
      co_return failure(naming(request), ChatRefusalKind::ServiceUnavailable, "Agent Worker 不可用，正在重启，请稍后重试");
  }

  auto [reply_tx, reply_rx] = platform::make_oneshot<ChatPromptResponse>();
  // The prompt moves on to the worker; a refusal from here on still names the request.
  const ChatRefusal named = naming(request);
  std::string request_id = request.request_id;
  WorkerChatRequest worker_request{std::move(request), std::move(call.model_provider), std::move(service_uuid),
                                   std::move(reply_tx), ctx.state->api_configs, call.unlimited_mode};
  const platform::Sender<WorkerChatRequest> sender = ctx.runtime->sender();
  // False when the worker's queue is closed. The request is then refused as an internal error.
  if (!co_await sender.send(std::move(worker_request))) {
    SPDLOG_ERROR("[ChatHandler] 发送任务失败: {}", "Worker 已关闭");
    co_return failure(named, ChatRefusalKind::InternalServerError, "发送任务失败: Worker 已关闭");
  }

  // Empty when the reply sender is dropped without an answer.
  auto receipt = co_await reply_rx.recv();
  if (!receipt) {
    SPDLOG_ERROR("[ChatHandler] Chat 失败: {}", "channel closed");
    co_return failure(named, ChatRefusalKind::InternalServerError, "处理请求失败: channel closed");
  }
  const bool success = !receipt->error.has_value();
  SPDLOG_INFO("[ChatHandler] Chat 完成: success={}, session_id={}", success, platform::escape_for_log(receipt->session_id));
  // Committed for success and error receipts alike, since the worker answered either way.
  guard.commit();
  if (receipt->error) {
    // A receipt's own code picks the kind, for example "TOO_MANY_REQUESTS" gives TooManyRequests.
    // An unknown code, or an error carrying the success code, becomes ChatError.
    const ChatRefusalKind kind =
        receipt->code != kCodeSuccess ? refusal_kind_of_code(receipt->code) : ChatRefusalKind::ChatError;
    // This refusal names the receipt's project and session rather than the request's.
    co_return std::unexpected(ChatRefusal{kind, std::move(*receipt->error), std::move(receipt->project_id),
                                          std::move(receipt->session_id)});
  }
  co_return ChatAccepted{std::move(receipt->project_id), std::move(receipt->session_id), std::move(request_id)};
}

asio::awaitable<std::error_code> create_directories_blocking(platform::BlockingPool& pool,
                                                             fs::path dir, fs::path root) {
  auto work = [dir = std::move(dir), root = std::move(root)] {
    std::error_code ec;
    // An empty root skips the check. A dir outside the root returns a clear code with nothing
    // made.
    if (!root.empty() && !is_under_projects_root(dir, root)) {
      SPDLOG_WARN("⚠️ 项目目录不在项目根目录下，不创建: {}", platform::escape_for_log(dir.string()));
      return ec;
    }
    // An existing directory leaves ec clear. Otherwise ec holds the creation's outcome.
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    return ec;
  };
  try {
    co_return co_await pool.run(std::move(work));
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
}

std::string_view envelope_code(ChatRefusalKind kind) {
  switch (kind) {
    case ChatRefusalKind::AgentBusy: return kCodeAgentBusy;
    case ChatRefusalKind::AgentError: return kCodeAgentError;
    case ChatRefusalKind::TooManyRequests: return kCodeTooManyRequests;
    case ChatRefusalKind::ServiceUnavailable: return kCodeServiceUnavailable;
    case ChatRefusalKind::InternalServerError: return kCodeInternalServerError;
    // ChatError shares the fallback return with any value outside the enumerators.
    case ChatRefusalKind::ChatError: break;
  }
  return kCodeChatError;
}

ChatRefusalKind refusal_kind_of_code(std::string_view code) {
  // This is the inverse of envelope_code over the five kinds with codes of their own. ChatError is
  // left out because it is the fallback.
  for (auto kind : {ChatRefusalKind::AgentBusy, ChatRefusalKind::AgentError, ChatRefusalKind::TooManyRequests,
                    ChatRefusalKind::ServiceUnavailable, ChatRefusalKind::InternalServerError}) {
    if (envelope_code(kind) == code) return kind;
  }
  return ChatRefusalKind::ChatError;
}

}  // namespace brelm::agent_runner
