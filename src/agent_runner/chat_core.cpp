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
  thread_local boost::uuids::random_generator gen;
  return gen();
}
}  // namespace

std::string new_uuid_v4_hyphenated() { return boost::uuids::to_string(new_uuid()); }

std::string new_uuid_v4_simple() {
  std::string s = new_uuid_v4_hyphenated();
  std::erase(s, '-');
  return s;
}

// ---- ChatPrompt ----

ChatPromptBuilder& ChatPromptBuilder::project_id(std::string v) {
  p_.project_id = std::move(v);
  has_project_id_ = true;
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::project_path(fs::path v) {
  p_.project_path = std::move(v);
  has_project_path_ = true;
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::prompt(std::string v) {
  p_.prompt = std::move(v);
  has_prompt_ = true;
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::session_id(std::optional<std::string> v) {
  p_.session_id = std::move(v);
  has_session_id_ = true;
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::request_id(std::optional<std::string> v) {
  p_.request_id = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::attachments(std::vector<shared_types::Attachment> v) {
  p_.attachments = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::data_source_attachments(std::vector<std::string> v) {
  p_.data_source_attachments = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::model_provider(std::optional<shared_types::ModelProviderConfig> v) {
  p_.model_provider = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::system_prompt(std::optional<std::string> v) {
  p_.system_prompt = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::user_prompt(std::optional<std::string> v) {
  p_.user_prompt = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::agent_config(std::optional<shared_types::ChatAgentConfig> v) {
  p_.agent_config = std::move(v);
  return *this;
}
ChatPromptBuilder& ChatPromptBuilder::service_type(agent_abstraction::AgentServiceType v) {
  p_.service_type = v;
  return *this;
}

std::expected<ChatPrompt, std::string> ChatPromptBuilder::build() {
  if (!has_project_id_) return std::unexpected(std::string("`project_id` must be initialized"));
  if (!has_project_path_) return std::unexpected(std::string("`project_path` must be initialized"));
  if (!has_session_id_) return std::unexpected(std::string("`session_id` must be initialized"));
  if (!has_prompt_) return std::unexpected(std::string("`prompt` must be initialized"));
  return std::move(p_);
}

agent_abstraction::PromptMessage to_prompt_message(ChatPrompt p) {
  SPDLOG_INFO(
      "[agent_abstraction] Converting ChatPrompt to PromptMessage, project_id={}, session_id={}, "
      "has_model_provider={}, has_agent_config_override={}",
      shared_types::debug_quote(p.project_id), p.session_id, p.model_provider.has_value(),
      p.agent_config.has_value());
  agent_abstraction::PromptMessage m;
  m.project_id = std::move(p.project_id);
  m.project_path = std::move(p.project_path);
  m.prompt = std::move(p.prompt);
  m.request_id = p.request_id ? std::move(*p.request_id) : new_uuid_v4_simple();
  m.session_id = std::move(p.session_id);
  m.attachments = std::move(p.attachments);
  m.data_source_attachments = std::move(p.data_source_attachments);
  m.system_prompt = std::move(p.system_prompt);
  m.user_prompt = std::move(p.user_prompt);
  m.agent_config = std::move(p.agent_config);
  m.service_type = p.service_type;
  return m;
}

// ---- handle_chat_core ----

namespace {

std::unexpected<ChatRefusal> failure(const ChatCoreRequest& r, ChatRefusalKind kind, std::string message) {
  return std::unexpected(ChatRefusal{kind, std::move(message), r.project_id, r.session_id.value_or(std::string())});
}

std::unexpected<ChatRefusal> busy(const ChatCoreRequest& r, AgentStatus status) {
  SPDLOG_INFO("[ChatHandler] Agent Busy，返回 9010 错误: project_id={}, status={}, session_id={}", r.project_id,
               to_string(status), r.session_id);
  return failure(r, ChatRefusalKind::AgentBusy, kAgentBusyMessage);
}

}  // namespace

asio::awaitable<ChatCoreResult> handle_chat_core(ChatContext ctx, ChatCoreRequest request) {
  AgentRegistry& registry = ctx.state->registry;
  SPDLOG_INFO("[ChatHandler] 开始处理请求: project_id={}, session_id={}, prompt_len={}, has_model_config={}",
               request.project_id, request.session_id, request.prompt.size(),
               request.model_provider.has_value());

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
  if (agent && is_busy(agent->status)) co_return busy(request, agent->status);
  agent.reset();

  // The busy test and the reservation of the project are one step in the registry, so two
  // simultaneous requests for an idle project cannot both pass.
  auto reserved = PendingGuard::try_new(registry, request.project_id);
  if (!reserved) co_return busy(request, reserved.error());
  PendingGuard guard = std::move(*reserved);
  SPDLOG_INFO("[ChatHandler] 创建 PendingGuard: project_id={}", request.project_id);

  if (request.session_id) {
    if (registry.project_of_session(*request.session_id)) {
      SPDLOG_INFO("[ChatHandler] 复用已存在的 session: session_id={}", platform::escape_for_log(*request.session_id));
    } else if (ctx.state->session_cache.session_cache_remove(*request.session_id)) {
      SPDLOG_INFO("[ChatHandler] session 不存在，移除无效 session: session_id={}", platform::escape_for_log(*request.session_id));
    }
  }

  fs::path project_path = request.project_dir;
  SPDLOG_INFO("[ChatHandler] 项目工作目录: {}, service_type={}", platform::escape_for_log(project_path.string()),
               agent_abstraction::to_string(request.service_type));
  if (auto ec = co_await create_directories_blocking(ctx.blocking, project_path, ctx.projects_root)) {
    SPDLOG_ERROR("[ChatHandler] 创建项目目录失败: {}", ec.message());
    co_return failure(request, ChatRefusalKind::InternalServerError, "创建项目目录失败: " + ec.message());
  }

  auto built = ChatPromptBuilder()
                   .project_id(request.project_id)
                   .project_path(project_path)
                   .prompt(request.prompt)
                   .attachments(request.attachments)
                   .data_source_attachments(request.data_source_attachments)
                   .session_id(request.session_id)
                   .request_id(request.request_id)
                   .system_prompt(request.system_prompt)
                   .user_prompt(request.user_prompt)
                   .agent_config(request.agent_config)
                   .service_type(request.service_type)
                   .build();
  if (!built) {
    SPDLOG_ERROR("[ChatHandler] 构建 ChatPrompt 失败: {}", built.error());
    co_return failure(request, ChatRefusalKind::InternalServerError, "构建 ChatPrompt 失败: " + built.error());
  }
  agent_abstraction::PromptMessage message = to_prompt_message(std::move(*built));
  message.reservation = guard.reservation_id();

  std::optional<std::string> service_uuid;
  if (request.model_provider) {
    const auto& mp = *request.model_provider;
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
      if (replaced && *replaced != *service_uuid && ctx.state->api_configs) ctx.state->api_configs->erase(*replaced);
    }
    SPDLOG_INFO("[ChatHandler] 已存储 API 配置: service_uuid={}, provider_name={}, base_url={}", *service_uuid,
                 platform::escape_for_log(mp.name), platform::escape_for_log(shared_types::mask_url(mp.base_url)));
  } else {
    SPDLOG_WARN("[ChatHandler] 未提供模型配置，将使用环境变量或默认配置");
  }

  switch (ctx.runtime ? ctx.runtime->state().load() : WorkerState::Stopped) {
    case WorkerState::Starting:
      SPDLOG_WARN("[ChatHandler] Agent Worker 正在启动，请求可能会延迟");
      break;
    case WorkerState::Running:
      break;
    case WorkerState::Stopped:
    case WorkerState::StoppedLike:
      SPDLOG_ERROR("[ChatHandler] Agent Worker 不可用");
      co_return failure(request, ChatRefusalKind::ServiceUnavailable, "Agent Worker 不可用，正在重启，请稍后重试");
  }

  auto [reply_tx, reply_rx] = platform::make_oneshot<ChatPromptResponse>();
  WorkerChatRequest worker_request{std::move(message), std::move(request.model_provider), std::move(service_uuid),
                                   std::move(reply_tx), ctx.state->api_configs, request.unlimited_mode};
  const platform::Sender<WorkerChatRequest> sender = ctx.runtime->sender();
  if (!co_await sender.send(std::move(worker_request))) {
    SPDLOG_ERROR("[ChatHandler] 发送任务失败: {}", "Worker 已关闭");
    co_return failure(request, ChatRefusalKind::InternalServerError, "发送任务失败: Worker 已关闭");
  }

  auto receipt = co_await reply_rx.recv();
  if (!receipt) {
    SPDLOG_ERROR("[ChatHandler] Chat 失败: {}", "channel closed");
    co_return failure(request, ChatRefusalKind::InternalServerError, "处理请求失败: channel closed");
  }
  const bool success = !receipt->error.has_value();
  SPDLOG_INFO("[ChatHandler] Chat 完成: success={}, session_id={}", success, platform::escape_for_log(receipt->session_id));
  guard.commit();
  if (receipt->error) {
    const ChatRefusalKind kind =
        receipt->code != kCodeSuccess ? refusal_kind_of_code(receipt->code) : ChatRefusalKind::ChatError;
    co_return std::unexpected(ChatRefusal{kind, std::move(*receipt->error), std::move(receipt->project_id),
                                          std::move(receipt->session_id)});
  }
  co_return ChatAccepted{std::move(receipt->project_id), std::move(receipt->session_id), request.request_id};
}

asio::awaitable<std::error_code> create_directories_blocking(std::shared_ptr<platform::BlockingPool> pool,
                                                             fs::path dir, fs::path root) {
  if (!pool) pool = std::make_shared<platform::BlockingPool>(1);
  auto work = [dir = std::move(dir), root = std::move(root)] {
    std::error_code ec;
    if (!root.empty() && !is_under_projects_root(dir, root)) {
      SPDLOG_WARN("⚠️ 项目目录不在项目根目录下，不创建: {}", platform::escape_for_log(dir.string()));
      return ec;
    }
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    return ec;
  };
  try {
    co_return co_await pool->run(std::move(work));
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
    case ChatRefusalKind::ChatError: break;
  }
  return kCodeChatError;
}

ChatRefusalKind refusal_kind_of_code(std::string_view code) {
  for (auto kind : {ChatRefusalKind::AgentBusy, ChatRefusalKind::AgentError, ChatRefusalKind::TooManyRequests,
                    ChatRefusalKind::ServiceUnavailable, ChatRefusalKind::InternalServerError}) {
    if (envelope_code(kind) == code) return kind;
  }
  return ChatRefusalKind::ChatError;
}

}  // namespace brelm::agent_runner
