#include <agent_runner/session_manager.hpp>

#include <agent_abstraction/agent_start.hpp>
#include <agent_abstraction/lifecycle.hpp>
#include <platform/text.hpp>

#include <spdlog/spdlog.h>

#include <chrono>

namespace brelm::agent_runner {

namespace {


const void* handle_identity(const AgentInfo& info) {
  return info.lifecycle_handle ? static_cast<const void*>(info.lifecycle_handle->get()) : nullptr;
}

// The entry found at lookup is still the one in the registry: same agent, or, for entries
// without an agent handle, the same session.
bool is_same_entry(const AgentInfo& a, const AgentInfo& b) {
  if (handle_identity(a) != nullptr || handle_identity(b) != nullptr)
    return handle_identity(a) == handle_identity(b);
  return a.session_id == b.session_id;
}

}  // namespace

void stop_agent(const agent_abstraction::AgentHandle& handle) {
  if (handle) handle->stop();
}

namespace {

// A coroutine of its own: everything it needs is its parameters, not the launcher's captures.
boost::asio::awaitable<std::expected<LaunchedAgent, agent_abstraction::AgentStartError>> launch_agent(
    AgentLaunchRequest req, std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier, platform::CancellationToken stopping,
    std::shared_ptr<platform::BlockingPool> blocking) {
  agent_abstraction::AgentStartConfig config{
      .options = std::move(req.options),
      .project_id = std::move(req.project_id),
      .project_path = std::move(req.project_path),
      .model_provider = std::move(req.model_provider),
      .service_uuid = std::move(req.service_uuid),
  };
  agent_abstraction::AgentStartEnvironment environment;
  environment.stopping = std::move(stopping);
  environment.project_stop = std::move(req.project_stop);
  environment.blocking = std::move(blocking);
  auto started = co_await agent_abstraction::start_agent(std::move(config), std::move(notifier), std::move(environment));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return LaunchedAgent{
      .session_id = std::string(*started->session_id),
      .prompt_tx = std::move(started->prompt_tx),
      .cancel_tx = std::move(started->cancel_tx),
      .lifecycle_handle = std::move(started->agent),
  };
}

}  // namespace

AgentLauncher default_agent_launcher(platform::CancellationToken stopping, std::shared_ptr<platform::BlockingPool> blocking) {
  return [stopping, blocking](AgentLaunchRequest req, std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier) {
    return launch_agent(std::move(req), std::move(notifier), stopping, blocking);
  };
}

SessionManager::SessionManager(AgentRegistry& registry,
                               std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier,
                               AgentLauncher launcher)
    : registry_(registry), notifier_(std::move(notifier)), launcher_(std::move(launcher)) {}

boost::asio::awaitable<std::expected<AgentInfo, SessionError>> SessionManager::create_new_session(
    std::string project_id, std::filesystem::path project_path,
    std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::string> service_uuid, agent_abstraction::AcpSessionOptions options,
    platform::CancellationToken project_stop) const {
  SPDLOG_INFO("开始创建新的 Agent 会话，项目 ID: {}", project_id);
  auto notifier = notifier_;
  if (options.resume_session_id)
    SPDLOG_INFO("📌 使用 resume 启动 Agent: session_id={}", platform::escape_for_log(*options.resume_session_id));

  AgentLaunchRequest request{
      .options = options,
      .project_id = project_id,
      .project_path = project_path,
      .model_provider = shared_types::clone_model_provider_config(model_provider),
      .service_uuid = std::move(service_uuid),
      .project_stop = std::move(project_stop),
  };
  auto launched = co_await launcher_(std::move(request), std::move(notifier));
  if (!launched) co_return std::unexpected(SessionError{SessionError::Kind::LaunchFailed, launched.error().text()});

  SPDLOG_INFO("✅ Agent 会话创建成功，会话 ID: {}", launched->session_id);
  const auto now = std::chrono::system_clock::now();
  co_return AgentInfo{
      .project_id = std::move(project_id),
      .model_provider = std::move(model_provider),
      .request_id = std::nullopt,
      .session_id = std::move(launched->session_id),
      .prompt_tx = std::move(launched->prompt_tx),
      .cancel_tx = std::move(launched->cancel_tx),
      .lifecycle_handle = std::move(launched->lifecycle_handle),
      .last_activity = now,
      .created_at = now,
      .status = AgentStatus::Idle,
  };
}

namespace {

using ModelProvider = std::optional<shared_types::ModelProviderConfig>;

// Step 1: the session the caller names, when it is this project's, still open and on the same
// model provider.
std::optional<AgentInfo> reusable_by_hint(const AgentRegistry& registry, const std::string& project_id,
                                          const std::string& session_id_hint, const ModelProvider& model_provider) {
  // The caller's, for the log lines: the registry knows only ids its agents named.
  const std::string hint = platform::escape_for_log(session_id_hint);
  auto entry = registry.get_agent_by_session(session_id_hint);
  if (!entry) {
    SPDLOG_INFO("🔍 [SESSION] session_id_hint 不存在于 registry: session_id={}", hint);
    return std::nullopt;
  }
  if (entry->project_id != project_id) {
    SPDLOG_INFO(
        "⚠️ [SESSION] session_id_hint 属于不同的 project: hint_project={}, current_project={}, "
        "session_id={}",
        entry->project_id, project_id, hint);
    return std::nullopt;
  }
  const bool closed = entry->prompt_tx.is_closed();
  const bool changed = shared_types::optional_text_differs(entry->model_provider, model_provider);
  if (!closed && !changed) {
    SPDLOG_INFO("🔄 [SESSION] 通过 session_id_hint 复用现有会话: project_id={}, session_id={}",
                 project_id, hint);
    return entry;
  }
  if (closed)
    SPDLOG_INFO(
        "⚠️ [SESSION] session_id_hint 对应的会话 channel 已关闭，需要重建: project_id={}, "
        "session_id={}",
        project_id, hint);
  if (changed)
    SPDLOG_INFO(
        "🔄 [SESSION] session_id_hint 对应的会话模型配置变化，需要重建: project_id={}, "
        "session_id={}",
        project_id, hint);
  return std::nullopt;
}

// What step 2 found under the project.
struct ProjectEntry {
  enum class Found { Absent, Placeholder, Live, Stale };
  Found found = Found::Absent;
  std::optional<AgentInfo> current;  // copied under the lock, dropped outside it
};

// Step 2: the project's own entry, said in the log.
ProjectEntry look_up_project(AgentRegistry& registry, const std::string& project_id,
                             const ModelProvider& model_provider) {
  using Found = ProjectEntry::Found;
  ProjectEntry seen;
  bool closed = false;
  bool changed = false;
  registry.with_entry(project_id, [&](AgentEntry& e) {
    const AgentInfo* cur = e.get();
    if (cur == nullptr) return;
    seen.current = *cur;
    // A reservation without an agent is only something to replace. A live agent that the chat
    // core has marked Pending is still a live agent: reuse it, or stop it when it is replaced.
    if (is_bare_placeholder(*cur)) {
      seen.found = Found::Placeholder;
      return;
    }
    closed = cur->prompt_tx.is_closed();
    changed = shared_types::optional_text_differs(cur->model_provider, model_provider);
    seen.found = (closed || changed) ? Found::Stale : Found::Live;
  });

  switch (seen.found) {
    case Found::Live:
      SPDLOG_INFO("复用现有 Agent 会话，项目 ID: {}", project_id);
      break;
    case Found::Stale:
      if (closed)
        SPDLOG_INFO("⚠️ 检测到会话 channel 已关闭（Agent 进程已退出），重建会话，项目 ID: {}, 旧 session_id: {}",
                     project_id, seen.current->session_id);
      if (changed)
        SPDLOG_INFO("检测到模型配置变化，重启 Agent 会话，项目 ID: {}, 旧 session_id: {}", project_id,
                     seen.current->session_id);
      break;
    case Found::Placeholder:
      SPDLOG_INFO("🔄 [SESSION] 检测到 Pending 占位符，准备替换: project_id={}", project_id);
      break;
    case Found::Absent:
      SPDLOG_INFO("会话不存在，创建新会话，项目 ID: {}", project_id);
      break;
  }
  return seen;
}

// Step 4: publishes the launched agent. The first to publish wins; whatever loses is stopped.
SessionManager::SessionResult publish(AgentRegistry& registry, const std::string& project_id, AgentInfo fresh,
                                      const ProjectEntry& seen, std::optional<std::uint64_t> reservation) {
  using Found = ProjectEntry::Found;
  enum class Outcome { Inserted, ReplacedPlaceholder, ReplacedStale, KeptTheirs, ReservationGone };
  Outcome outcome = Outcome::KeptTheirs;
  std::optional<AgentInfo> displaced;  // dropped and stopped outside the lock
  std::optional<AgentInfo> theirs;
  registry.with_entry(project_id, [&](AgentEntry& e) {
    // The project was stopped while the agent started (its reservation removed), perhaps
    // reserved again by a newer request since: this launch must not run a turn.
    if (reservation && e.reservation() != *reservation) {
      outcome = Outcome::ReservationGone;
      return;
    }
    const AgentInfo* cur = e.get();
    if (cur == nullptr) {
      e.insert(fresh);
      outcome = Outcome::Inserted;
      return;
    }
    // A Pending entry is the chat core's reservation for the request in flight: the new agent
    // inherits it, so no second chat can slip in before this prompt has even started.
    if (cur->status == AgentStatus::Pending) fresh.status = AgentStatus::Pending;
    if (is_bare_placeholder(*cur)) {
      displaced = *cur;
      e.insert(fresh);
      outcome = Outcome::ReplacedPlaceholder;
      return;
    }
    if (seen.found == Found::Stale && is_same_entry(*cur, *seen.current)) {
      displaced = *cur;
      e.insert(fresh);
      outcome = Outcome::ReplacedStale;
      return;
    }
    theirs = *cur;
  });

  switch (outcome) {
    case Outcome::Inserted:
      if (seen.found == Found::Placeholder)
        SPDLOG_INFO("✅ [SESSION] 插入新会话替换 pending: project_id={}, session_id={}", project_id,
                     fresh.session_id);
      else if (seen.found == Found::Stale)
        SPDLOG_INFO("✅ 已重建会话，项目 ID: {}, 新 session_id: {}", project_id, fresh.session_id);
      else
        SPDLOG_INFO("✅ 新会话创建完成，项目 ID: {}, session_id: {}", project_id, fresh.session_id);
      return std::pair{std::move(fresh), true};
    case Outcome::ReplacedPlaceholder:
      SPDLOG_INFO("✅ [SESSION] 替换 pending 占位符: project_id={}, {} → {}", project_id,
                   displaced->session_id, fresh.session_id);
      return std::pair{std::move(fresh), true};
    case Outcome::ReplacedStale:
      SPDLOG_INFO("✅ 已重建会话，项目 ID: {}, 新 session_id: {}", project_id, fresh.session_id);
      SPDLOG_INFO("🛑 [SESSION] 停止被替换的旧 Agent: project_id={}, session_id={}", project_id,
                   displaced->session_id);
      if (displaced->lifecycle_handle) stop_agent(*displaced->lifecycle_handle);
      return std::pair{std::move(fresh), true};
    case Outcome::KeptTheirs:
      break;
    case Outcome::ReservationGone:
      SPDLOG_WARN("🛑 [SESSION] Agent 启动期间项目已被停止，停止新 Agent: project_id={}, session_id={}", project_id,
                   fresh.session_id);
      if (fresh.lifecycle_handle) stop_agent(*fresh.lifecycle_handle);
      return std::unexpected(SessionError{SessionError::Kind::StoppedWhileStarting, kStoppedWhileStarting});
  }

  if (seen.found == Found::Placeholder)
    SPDLOG_INFO(
        "🔄 [SESSION] 检测到并发创建（其他线程已创建真实会话）: project_id={}, 丢弃 session_id={}, "
        "使用 session_id={}",
        project_id, fresh.session_id, theirs->session_id);
  else
    SPDLOG_INFO(
        "🔄 [SESSION] 检测到并发创建，使用其他线程创建的会话: project_id={}, 丢弃 session_id={}, "
        "使用 session_id={}",
        project_id, fresh.session_id, theirs->session_id);
  // Our agent lost the race; nobody else holds it, but stop it outright rather than rely on that.
  if (fresh.lifecycle_handle) stop_agent(*fresh.lifecycle_handle);
  return std::pair{std::move(*theirs), false};
}

}  // namespace

boost::asio::awaitable<SessionManager::SessionResult> SessionManager::get_or_create_session(
    std::string project_id, std::filesystem::path project_path,
    std::optional<std::string> session_id_hint,
    std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::string> service_uuid, agent_abstraction::AcpSessionOptions options,
    std::optional<std::uint64_t> reservation) const {
  // The stop of the project this request reserved: gone already, the request starts nothing.
  platform::CancellationToken project_stop;
  if (reservation) {
    auto stop = registry_.reservation_stop(project_id, *reservation);
    if (!stop) {
      SPDLOG_WARN("🛑 [SESSION] 项目已被停止，不再启动 Agent: project_id={}", project_id);
      co_return std::unexpected(SessionError{SessionError::Kind::StoppedWhileStarting, kStoppedWhileStarting});
    }
    project_stop = std::move(*stop);
  }
  if (session_id_hint) {
    if (auto reused = reusable_by_hint(registry_, project_id, *session_id_hint, model_provider)) {
      co_return std::pair{std::move(*reused), false};
    }
  }
  ProjectEntry seen = look_up_project(registry_, project_id, model_provider);
  if (seen.found == ProjectEntry::Found::Live) co_return std::pair{std::move(*seen.current), false};

  // Step 3: launch, with no lock held.
  auto created = co_await create_new_session(project_id, project_path,
                                             shared_types::clone_model_provider_config(model_provider),
                                             std::move(service_uuid), std::move(options), project_stop);
  if (!created) {
    // A start the project's stop gave up (or one that failed meanwhile) reads as the stop.
    if (reservation && !registry_.holds_reservation(project_id, *reservation)) {
      co_return std::unexpected(SessionError{SessionError::Kind::StoppedWhileStarting, kStoppedWhileStarting});
    }
    co_return std::unexpected(std::move(created.error()));
  }
  co_return publish(registry_, project_id, std::move(*created), seen, reservation);
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionManager::send_prompt(
    const AgentInfo& agent, shared_types::acp::PromptRequest request) const {
  auto prompt_tx = agent.prompt_tx;  // our own handle: the caller's record may go meanwhile
  if (co_await prompt_tx.send(std::move(request))) {
    SPDLOG_INFO("✅ Prompt 请求已发送，项目 ID: {}", agent.project_id);
    co_return std::expected<void, SessionError>{};
  }
  SPDLOG_ERROR("发送 Prompt 请求失败: {}", "channel closed");
  co_return std::unexpected(SessionError{SessionError::Kind::PromptNotSent, "发送 Prompt 请求失败: channel closed"});
}

}  // namespace brelm::agent_runner
