#include <agent_runner/agent_worker.hpp>

#include <agent_abstraction/jsonrpc.hpp>
#include <agent_abstraction/session_file_watcher.hpp>
#include <agent_runner/attachment_content.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/debug_form.hpp>

#include <spdlog/spdlog.h>


#include <system_error>

namespace brelm::agent_runner {

namespace fs = std::filesystem;

namespace {

std::string debug_path(const fs::path& p) { return shared_types::debug_quote(p.string()); }

// `work` on `pool`, or here without one.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(const std::shared_ptr<platform::BlockingPool>& pool, F work) {
  if (!pool) co_return work();
  co_return co_await pool->run(std::move(work));
}

// The project folder, made only when it is missing (the chat route has made it for every chat),
// then the plan. Slow work for an io thread: a look at the disk, templates, data sources and the
// encoded size of a long prompt.
std::expected<agent_abstraction::WorkerPlan, AgentWorkerError> prepare_request(
    const agent_abstraction::PromptMessage& message, const fs::path& project_path) {
  std::error_code ec;
  if (!fs::exists(project_path, ec)) {
    SPDLOG_INFO("Project path does not exist, creating: {}", debug_path(project_path));
    fs::create_directories(project_path, ec);
    if (ec) {
      SPDLOG_ERROR("❌ 创建项目目录失败: {}", ec.message());
      return std::unexpected(AgentWorkerError{AgentWorkerError::Kind::ProjectDirFailed, ec.message()});
    }
  }
  auto planned = agent_abstraction::plan_request(message);
  if (!planned) return std::unexpected(AgentWorkerError{AgentWorkerError::Kind::PromptTooLong, std::move(planned.error())});
  return std::move(*planned);
}

AgentWorkerError worker_error(SessionError error) {
  using Kind = AgentWorkerError::Kind;
  Kind kind = Kind::LaunchFailed;
  switch (error.kind) {
    case SessionError::Kind::LaunchFailed: kind = Kind::LaunchFailed; break;
    case SessionError::Kind::StoppedWhileStarting: kind = Kind::StoppedWhileStarting; break;
    case SessionError::Kind::PromptNotSent: kind = Kind::PromptNotSent; break;
  }
  return AgentWorkerError{kind, std::move(error.message)};
}

}  // namespace


fs::path normalize_project_path(const fs::path& path) {
  fs::path base = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) base = cwd / path;
  }
  fs::path out;
  for (const auto& part : base) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

bool is_under_projects_root(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  auto pit = p.begin();
  for (auto rit = r.begin(); rit != r.end(); ++rit) {
    if (rit->empty()) continue;  // trailing separator
    if (pit == p.end() || *pit != *rit) return false;
    ++pit;
  }
  for (; pit != p.end(); ++pit)
    if (!pit->empty()) return true;
  return false;
}

shared_types::acp::Json build_prompt_request(const std::string& session_id, const std::string& text,
                                        const std::optional<std::vector<shared_types::acp::ContentBlock>>& content_blocks,
                                        const std::string& request_id) {
  if (content_blocks)
    SPDLOG_DEBUG("📎 构建带附件的 Prompt 请求");
  else
    SPDLOG_DEBUG("📝 构建纯文本 Prompt 请求");
  shared_types::acp::Json prompt = shared_types::acp::Json::array();
  prompt.push_back({{"type", "text"}, {"text", text}});
  if (content_blocks)
    for (const auto& block : *content_blocks) prompt.push_back(block);
  if (spdlog::should_log(spdlog::level::debug))
    SPDLOG_DEBUG("🔧 [build_prompt] 将 request_id={} 放入 PromptRequest.meta", platform::escape_for_log(request_id));
  shared_types::acp::Json request{{"sessionId", session_id}, {"prompt", std::move(prompt)}, {"_meta", {{"request_id", request_id}}}};
  // The line sent keeps the bound the agent's lines are held to: attachments that would carry it
  // past that are left out, the last first (the prompt's own text always stays).
  constexpr std::size_t kEnvelopeBytes = 128;  // {"jsonrpc":"2.0","id":N,"method":"session/prompt","params":...}
  std::size_t left_out = 0;
  auto& blocks = request["prompt"];
  std::size_t bytes = json_text_bytes(request);
  while (bytes + kEnvelopeBytes > agent_abstraction::jsonrpc::kMaxLineBytes && blocks.size() > 1) {
    bytes -= json_text_bytes(blocks.back()) + 1;  // and its comma
    blocks.erase(blocks.size() - 1);
    ++left_out;
  }
  if (left_out > 0) {
    SPDLOG_WARN("⚠️ 附件与提示词合计超过发送给 Agent 的单行上限 {} MiB，已忽略最后 {} 个附件",
                agent_abstraction::jsonrpc::kMaxLineBytes >> 20, left_out);
  }
  return request;
}

AcpAgentWorker::AcpAgentWorker(std::shared_ptr<SessionManager> session_manager,
                               fs::path projects_root, SessionFileCheck session_file_check,
                               TurnAccepted turn_accepted, std::shared_ptr<platform::BlockingPool> blocking)
    : session_manager_(std::move(session_manager)),
      projects_root_(std::move(projects_root)),
      session_file_check_(std::move(session_file_check)),
      turn_accepted_(std::move(turn_accepted)),
      blocking_(std::move(blocking)) {}

boost::asio::awaitable<std::expected<agent_abstraction::PromptDispatchResult, AgentWorkerError>> AcpAgentWorker::handle_request(
    agent_abstraction::PromptMessage prompt_message, std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::vector<shared_types::acp::ContentBlock>> content_blocks,
    std::optional<std::string> service_uuid, std::shared_ptr<ApiConfigStore> api_configs) const {
  // Shared with the blocking work below, which must not read from a frame that may go first.
  const auto shared_message = std::make_shared<const agent_abstraction::PromptMessage>(std::move(prompt_message));
  const agent_abstraction::PromptMessage& message = *shared_message;
  SPDLOG_INFO("📨 AcpAgentWorker 处理请求，project_id: {}", message.project_id);

  const fs::path project_path = normalize_project_path(message.project_path);
  SPDLOG_DEBUG("📂 路径规范化: {}", debug_path(project_path));

  // The HTTP layer builds the path below the projects root; refuse anything that is not, so a
  // crafted id can never make the agent work (or a folder appear) elsewhere.
  if (!is_under_projects_root(project_path, projects_root_)) {
    std::string err = fmt::format("项目目录不在项目根目录下: {}", project_path.string());
    SPDLOG_ERROR("❌ {}", platform::escape_for_log(err));
    co_return std::unexpected(AgentWorkerError{AgentWorkerError::Kind::OutsideProjectsRoot, std::move(err)});
  }

  // Each piece of work is named, not a temporary of the awaited call (g++ 12 destroys those twice).
  auto prepare_work = [shared_message, project_path] { return prepare_request(*shared_message, project_path); };
  auto prepared = co_await run_blocking(blocking_, std::move(prepare_work));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  agent_abstraction::WorkerPlan plan = std::move(*prepared);

  if (message.session_id) {
    const bool exists = co_await session_file_check_(*message.session_id, platform::path_text(project_path));
    if (exists) {
      SPDLOG_INFO("✅ Session 文件存在，尝试 resume: {}", platform::escape_for_log(*message.session_id));
      plan.options.resume_session_id = *message.session_id;
    } else {
      SPDLOG_WARN("⚠️ Session 文件不存在，跳过 resume，将创建新会话: session_id={}",
                  platform::escape_for_log(*message.session_id));
    }
  }

  auto session = co_await session_manager_->get_or_create_session(
      message.project_id, project_path, message.session_id, std::move(model_provider),
      std::move(service_uuid), std::move(plan.options), message.reservation);
  if (!session) {
    SPDLOG_ERROR("❌ 获取或创建会话失败: {}", platform::escape_for_log(session.error().message));
    co_return std::unexpected(worker_error(std::move(session.error())));
  }
  auto& [agent, is_new_session] = *session;
  SPDLOG_INFO("✅ 会话已准备，session_id: {}, is_new: {}", agent.session_id, is_new_session);

  auto build_work = [session_id = agent.session_id, text = std::move(plan.prompt_text), blocks = std::move(content_blocks),
                     shared_message] {
    // Encoded here too: the line of a long prompt is no work for the io thread that sends it.
    return shared_types::acp::PromptRequest(build_prompt_request(session_id, text, blocks, shared_message->request_id));
  };
  auto request = co_await run_blocking(blocking_, std::move(build_work));
  // Stopped while the prompt was made ready: no turn begins for a stopped project (a new agent is
  // ended with the last handle on it, this request's).
  if (message.reservation && !session_manager_->registry().holds_reservation(message.project_id, *message.reservation)) {
    SPDLOG_WARN("🛑 项目已被停止，不再发送 Prompt: project_id={}", message.project_id);
    co_return std::unexpected(AgentWorkerError{AgentWorkerError::Kind::StoppedWhileStarting, kStoppedWhileStarting});
  }
  // Before the prompt is queued: the agent's start of this turn cannot come first.
  if (turn_accepted_) turn_accepted_(agent.session_id, message.request_id);
  // The prompt goes to the agent obtained above, not to whatever entry is current by now.
  auto sent = co_await session_manager_->send_prompt(agent, std::move(request));
  if (!sent) {
    SPDLOG_ERROR("❌ 发送 Prompt 请求失败: {}", platform::escape_for_log(sent.error().message));
    co_return std::unexpected(worker_error(std::move(sent.error())));
  }
  SPDLOG_INFO("✅ Prompt 请求已发送，project_id: {}", message.project_id);

  agent_abstraction::PromptDispatchResult result{
      .project_id = message.project_id,
      .session_id = agent.session_id,
      .error = std::nullopt,
      .request_id = message.request_id,
      .new_session_handles = std::nullopt,
      .service_type = message.service_type,
      .is_new_session = is_new_session,
  };
  if (is_new_session)
    result.new_session_handles = agent_abstraction::PromptDispatchResult::NewSessionHandles{
        .prompt_tx = agent.prompt_tx,
        .cancel_tx = agent.cancel_tx,
        .lifecycle_handle = agent.lifecycle_handle,
    };
  (void)api_configs;  // held until the call ends, nothing more
  co_return result;
}

}  // namespace brelm::agent_runner
