#include <agent_runner/chat_processing.hpp>

#include <agent_abstraction/lifecycle.hpp>
#include <agent_runner/agent_worker.hpp>
#include <agent_runner/runner_state.hpp>
#include <platform/cancellation.hpp>
#include <platform/text.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace brelm::agent_runner {
namespace asio = boost::asio;

// ---- dispatcher over the agent worker ----

asio::awaitable<DispatchOutcome> AcpAgentWorkerDispatcher::handle_request(
    agent_abstraction::PromptMessage prompt, std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::vector<shared_types::acp::ContentBlock>> content_blocks, std::optional<std::string> service_uuid,
    std::shared_ptr<ApiConfigStore> api_configs) {
  auto worker = worker_;  // keep the worker alive across the wait
  co_return co_await worker->handle_request(std::move(prompt), std::move(model_provider),
                                            std::move(content_blocks), std::move(service_uuid),
                                            std::move(api_configs));
}

// ---- SESSION_REQUEST_CONTEXT ----

SessionRequestContext& SESSION_REQUEST_CONTEXT() {
  static auto* context = new SessionRequestContext();  // lives until the process ends
  return *context;
}

// ---- registration ----

Registration register_new_session(AgentRegistry& registry, const std::string& project_id,
                                  const std::string& session_id, AgentInfo info, bool took_slot,
                                  std::optional<std::uint64_t> reservation) {
  enum class Found { Absent, Same, Other, Stopped } found = Found::Absent;
  bool updated_in_place = false;
  registry.with_entry(project_id, [&](AgentEntry& entry) {
    // Checked under the lock the stop's removal takes: a stop either comes after (and finds the
    // entry) or before (and no entry is made).
    if (reservation && entry.reservation() != *reservation) {
      found = Found::Stopped;
      return;
    }
    AgentInfo* current = entry.get();
    if (!current) return;
    // A bare reservation is not a session: the new agent takes its place.
    if (is_bare_placeholder(*current)) return;
    if (current->session_id != session_id) {
      found = Found::Other;
      return;
    }
    found = Found::Same;
    // The session manager published it Idle with last_activity == created_at; any other state
    // means the notifiers (or a newer reservation) have moved it on already.
    const bool moved = current->status != AgentStatus::Idle || current->last_activity != current->created_at;
    if (moved) {
      info.status = current->status;
      info.last_activity = current->last_activity;
    } else {
      info.status = AgentStatus::Active;
    }
    if (!took_slot) {
      current->request_id = info.request_id;
      current->model_provider = info.model_provider;
      current->status = info.status;
      current->last_activity = info.last_activity;
      updated_in_place = true;
    }
  });
  if (found == Found::Stopped) {
    SPDLOG_WARN("🛑 [Registry] 项目已被停止，不再注册: project={}, session={}", project_id, session_id);
    return Registration::ProjectStopped;
  }
  if (found == Found::Other) {
    SPDLOG_WARN("⚠️ [Registry] 项目已切换到其他会话，跳过注册: project={}, session={}", project_id, session_id);
    return Registration::LeftAlone;
  }
  if (updated_in_place) {
    registry.update_session_mapping(project_id, session_id);
    SPDLOG_INFO("✅ [Registry] 注册 Agent: project={}, session={}", project_id, session_id);
    return Registration::Registered;
  }
  registry.register_agent(project_id, session_id, std::move(info), took_slot);
  return Registration::Registered;
}

// ---- the request task ----

namespace {

void send_response(platform::OneshotSender<ChatPromptResponse>& tx, ChatPromptResponse response,
                   const char* failure_log) {
  const std::string shown = platform::escape_for_log(to_debug_string(response));
  if (!tx.send(std::move(response))) SPDLOG_ERROR(fmt::runtime(failure_log), shown);
}

platform::CancellationToken agent_token(const agent_abstraction::AgentHandle& handle) { return handle->cancel_token(); }

// Answers the request with a refusal. The chat core commits its reservation on any answer: left
// Pending, the project would refuse every later chat with "9010".
void refuse_request(WorkerChatRequest& request, AgentRegistry& registry, std::string_view code, std::string message,
                    const char* failure_log) {
  const auto& prompt = request.prompt;
  registry.clear_pending_placeholder(prompt.project_id, prompt.reservation);
  send_response(request.response_tx,
                ChatPromptResponse{prompt.project_id, std::string(), std::string(code), std::move(message),
                                   prompt.request_id, prompt.service_type},
                failure_log);
}

// The attachments as content blocks; nothing when the request was refused instead. Each
// attachment answers for itself; what escapes here (no memory left, say) is the chat's answer in
// words, never a request task that ends without one.
asio::awaitable<std::optional<std::vector<shared_types::acp::ContentBlock>>> build_attachments(
    WorkerChatRequest& request, AgentRegistry& registry, platform::BlockingPool& blocking, DownloadThreads& downloads,
    AttachmentFetchLimits fetch_limits) {
  auto& prompt = request.prompt;
  std::optional<std::vector<shared_types::acp::ContentBlock>> blocks;
  std::optional<std::string> failed;
  try {
    blocks = co_await build_content_blocks(prompt.attachments, prompt.project_path, blocking, downloads, fetch_limits);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (!failed) co_return blocks;
  SPDLOG_ERROR("❌ 附件处理失败: {}", platform::escape_for_log(*failed));
  refuse_request(request, registry, kCodeAgentError, "附件处理失败: " + *failed, "❌ 发送错误响应失败（接收端已关闭）: {}");
  co_return std::nullopt;
}

// A new session takes a session slot (unless the mode is unlimited) and is registered as the
// project's agent. False when every slot is taken or the project was stopped meanwhile: the request
// was refused.
bool take_slot_and_register(WorkerChatRequest& request, AgentRegistry& registry,
                            const agent_abstraction::PromptDispatchResult& dispatch) {
  const std::string& project_id = request.prompt.project_id;
  const std::string& request_id = request.prompt.request_id;
  bool took_slot = false;
  if (request.unlimited_mode) {
    SPDLOG_INFO("⏭️ [原子槽位] 跳过限制（无限制模式）: project_id={}", project_id);
  } else if (registry.try_acquire_session_slot()) {
    took_slot = true;
    SPDLOG_INFO("✅ [原子槽位] 成功获取槽位: {}/{} - project_id={}", registry.active_sessions(), kSessionSlotLimit,
                project_id);
  } else {
    SPDLOG_ERROR("🛡️ [原子并发限制] Agent 会话槽位已满 ({}/{}), 拒绝新请求 - project_id={}, request_id={}",
                 registry.active_sessions(), kSessionSlotLimit, project_id, platform::escape_for_log(request_id));
    refuse_request(request, registry, kCodeTooManyRequests,
                   fmt::format("系统繁忙：并发 Agent 会话数已达上限 ({} 个)，请稍后重试", kSessionSlotLimit),
                   "❌ 发送拒绝响应失败（接收端已关闭）: {}");
    return false;
  }

  SPDLOG_DEBUG("🆕 新会话，注册到 AGENT_REGISTRY");
  const auto now = std::chrono::system_clock::now();
  AgentInfo info;
  info.project_id = project_id;
  info.model_provider = request.model_provider;
  info.request_id = request_id;
  info.session_id = dispatch.session_id;
  if (dispatch.new_session_handles) {
    info.prompt_tx = dispatch.new_session_handles->prompt_tx;
    info.cancel_tx = dispatch.new_session_handles->cancel_tx;
    info.lifecycle_handle = dispatch.new_session_handles->lifecycle_handle;
  }
  info.last_activity = now;
  info.created_at = now;
  info.status = AgentStatus::Active;
  const auto registered = register_new_session(registry, project_id, dispatch.session_id, std::move(info), took_slot,
                                               request.prompt.reservation);
  if (registered != Registration::Registered && took_slot) registry.release_session_slot();
  if (registered == Registration::ProjectStopped) {
    // Its agent ends with the last handle on it, this request's.
    refuse_request(request, registry, kCodeAgentError, std::string("处理失败: ") + kStoppedWhileStarting,
                   "❌ 发送错误响应失败（接收端已关闭）: {}");
    return false;
  }
  SPDLOG_INFO("🔗 Agent 已注册到 AGENT_REGISTRY: project_id={}, session_id={}", project_id, dispatch.session_id);
  return true;
}

// The chat core's receipt: the request is dispatched (or its prompt failed in words).
void send_receipt(WorkerChatRequest& request, const agent_abstraction::PromptDispatchResult& dispatch) {
  ChatPromptResponse receipt{dispatch.project_id, dispatch.session_id, dispatch.error ? kCodeAgentError : kCodeSuccess,
                             dispatch.error, dispatch.request_id, dispatch.service_type};
  const std::string shown = platform::escape_for_log(to_debug_string(receipt));
  if (request.response_tx.send(std::move(receipt))) {
    SPDLOG_INFO("✅ 回执已发送，project_id: {}", request.prompt.project_id);
  } else {
    SPDLOG_ERROR("❌ 发送回执失败: {}", shown);
  }
}

// Waits until the new session's agent ends, then clears its registry entry.
asio::awaitable<void> await_agent_end(AgentRegistry& registry, const std::string& project_id,
                                      const std::string& session_id,
                                      std::optional<agent_abstraction::AgentHandle> lifecycle) {
  if (!lifecycle || !*lifecycle) {
    SPDLOG_WARN("⚠️ [ZURA] 新会话缺少 lifecycle_handle - project_id={}", project_id);
    registry.remove_by_project_if_session(project_id, session_id);
    co_return;
  }

  SPDLOG_INFO("🔄 [ZURA] 新会话：等待 Agent 生命周期 - project_id={}, session_id={}", project_id, session_id);
  // Wait on the token alone: holding the handle here would keep the agent alive after idle
  // cleanup, the stop route or a replacement dropped the registry's handle.
  const platform::CancellationToken token = agent_token(*lifecycle);
  // Identity of this agent without keeping it alive: a resumed session can reuse the same id,
  // so the session id alone cannot tell this agent's entry from its successor's.
  const std::weak_ptr<agent_abstraction::AgentLifecycleGuard> self = *lifecycle;
  lifecycle.reset();
  co_await token.cancelled();
  // Only this agent's entry: the project may have moved on to a newer agent meanwhile.
  auto removed = registry.remove_by_project_if(project_id, [&](const AgentInfo& current) {
    if (current.session_id != session_id || !current.lifecycle_handle || !*current.lifecycle_handle)
      return false;
    const auto& held = *current.lifecycle_handle;
    return !self.owner_before(held) && !held.owner_before(self);
  });
  removed.reset();
  SPDLOG_INFO("🛑 [ZURA] Agent 生命周期结束，已清理 Registry - project_id={}, session_id={}", project_id, session_id);
}

}  // namespace

asio::awaitable<void> process_chat_request(WorkerChatRequest request, std::shared_ptr<PromptDispatcher> worker,
                                           std::shared_ptr<platform::BlockingPool> blocking,
                                           std::shared_ptr<RunnerState> state, std::shared_ptr<DownloadThreads> downloads,
                                           AttachmentFetchLimits fetch_limits) {
  AgentRegistry& registry = state->registry;
  auto& prompt = request.prompt;
  const std::string project_id = prompt.project_id;
  const std::string request_id = prompt.request_id;
  SPDLOG_INFO("🔵 [ZURA] 开始处理请求 project_id={}, request_id={}", project_id, platform::escape_for_log(request_id));

  std::optional<std::vector<shared_types::acp::ContentBlock>> content_blocks;
  if (!prompt.attachments.empty()) {
    content_blocks = co_await build_attachments(request, registry, *blocking, *downloads, fetch_limits);
    if (!content_blocks) co_return;
  }

  auto result = co_await worker->handle_request(prompt, request.model_provider, std::move(content_blocks),
                                                request.service_uuid, request.api_configs);
  if (!result) {
    SPDLOG_ERROR("❌ Worker 处理失败: {}", platform::escape_for_log(result.error().message));
    refuse_request(request, registry, kCodeAgentError, "处理失败: " + result.error().message,
                   "❌ 发送错误响应失败（接收端已关闭）: {}");
    co_return;
  }
  auto dispatch = std::move(*result);
  if (!dispatch.is_new_session) {
    SPDLOG_DEBUG("♻️ 复用会话，无需获取新槽位（Agent 已占用槽位）");
  } else if (!take_slot_and_register(request, registry, dispatch)) {
    co_return;
  }

  state->request_context.insert(project_id, request_id);
  send_receipt(request, dispatch);

  const std::string session_id = dispatch.session_id;
  if (!dispatch.is_new_session) {
    SPDLOG_INFO("🔵 [ZURA] 复用会话：请求处理完成 - project_id={}, session_id={}", project_id, session_id);
    co_return;
  }
  std::optional<agent_abstraction::AgentHandle> lifecycle;
  if (dispatch.new_session_handles) lifecycle = std::move(dispatch.new_session_handles->lifecycle_handle);
  dispatch.new_session_handles.reset();
  co_await await_agent_end(registry, project_id, session_id, std::move(lifecycle));
}

}  // namespace brelm::agent_runner
