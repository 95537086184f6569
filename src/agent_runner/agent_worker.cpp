#include <agent_runner/agent_worker.hpp>

#include <agent_abstraction/launcher.hpp>

#include <agent_abstraction/session_file_scanner.hpp>
#include <agent_config/default_agent_config.hpp>
#include <agent_config/servers_config.hpp>
#include <agent_config/config.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/debug_form.hpp>

#include <spdlog/spdlog.h>


#include <system_error>

namespace brelm::agent_runner {

namespace fs = std::filesystem;
namespace acp = agent_abstraction::acp;

namespace {

std::string debug_path(const fs::path& p) { return shared_types::debug_quote(p.string()); }

std::string debug_optional_text(const std::optional<std::string>& v) {
  return v ? "Some(" + shared_types::debug_quote(*v) + ")" : "None";
}

// The path rendered as text with invalid sequences replaced, as the scanner keys its cache.
std::string path_text_lossy(const fs::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
      ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

agent_config::ContextServers to_context_servers(
    const std::map<std::string, shared_types::ChatContextServerConfig>& servers) {
  agent_config::ContextServers out;
  for (const auto& [name, s] : servers)
    out.emplace(name, agent_config::ContextServerConfig{
                          .source = s.source,
                          .enabled = s.enabled,
                          .command = s.command,
                          .args = s.args,
                          .env = s.env,
                      });
  return out;
}

}  // namespace

std::string_view embedded_system_instructions() { return agent_config::DEFAULT_SYSTEM_PROMPT; }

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

WorkerPlan plan_request(const PromptMessage& message) {
  WorkerPlan plan;
  const auto config = agent_config::load_servers_config(
      (static_cast<std::uint8_t>(message.service_type) & 1u) != 0);
  const auto& agent_config = message.agent_config;

  plan.agent_id = (agent_config && agent_config->agent_server)
                      ? std::string(shared_types::agent_id_or_default(*agent_config->agent_server))
                      : std::string(shared_types::kDefaultAgentId);
  spdlog::debug("🎯 使用的 Agent ID: {}", plan.agent_id);
  const agent_config::AgentConfig* entry =
      agent_config::find_agent_config(config.agent_servers, plan.agent_id);

  if (message.system_prompt && !message.system_prompt->empty()) {
    plan.system_prompt = *message.system_prompt;
    plan.system_prompt_override = true;
  } else if (entry && entry->system_prompt &&
             entry->system_prompt->source == agent_config::PromptSource::Custom &&
             !entry->system_prompt->template_.empty()) {
    plan.system_prompt = entry->system_prompt->template_;
  } else {
    plan.system_prompt = std::string(embedded_system_instructions());
  }

  if (message.user_prompt && !message.user_prompt->empty()) {
    plan.user_text = agent_config::apply_user_prompt_template(*message.user_prompt, message.prompt);
    plan.user_prompt_template = true;
  } else if (entry && entry->user_prompt && entry->user_prompt->enabled) {
    plan.user_text = agent_config::apply_user_prompt_template(entry->user_prompt->template_, message.prompt);
  } else {
    plan.user_text = message.prompt;
  }

  spdlog::info(
      "📝 提示词处理 - 系统提示词: has_override={}, length={} | 用户提示词: has_template={}, "
      "original_len={}, final_len={}",
      plan.system_prompt_override, plan.system_prompt.size(), plan.user_prompt_template,
      message.prompt.size(), plan.user_text.size());
  spdlog::debug("📝 系统提示词: has_override={}, length={}, content={}", plan.system_prompt_override,
                plan.system_prompt.size(), plan.system_prompt);
  spdlog::debug("📝 用户提示词: has_template={}, original_len={}, final_len={}, final_content={}",
                plan.user_prompt_template, message.prompt.size(), plan.user_text.size(), plan.user_text);

  const agent_config::ContextServers servers =
      (agent_config && !agent_config->context_servers.empty())
          ? to_context_servers(agent_config->context_servers)
          : config.context_servers;
  spdlog::debug("🔌 MCP 服务器配置: has_override={}, count={}", agent_config.has_value(), servers.size());
  plan.options.mcp_servers = agent_abstraction::build_mcp_servers(servers);
  spdlog::debug("🔌 转换后的 MCP 服务器数量: {}", plan.options.mcp_servers.size());

  plan.options.system_prompt = plan.system_prompt;
  plan.options.service_type = message.service_type;
  if (agent_config && agent_config->agent_server) {
    const auto& server = *agent_config->agent_server;
    spdlog::debug("📝 使用用户指定的 Agent 服务器配置: command={}, args={}",
                  debug_optional_text(server.command),
                  shared_types::debug_node_optional(server.args).render(false));
    plan.options.agent_server_override = server;
  }

  plan.prompt_text = message.data_source_attachments.empty()
                         ? plan.user_text
                         : agent_config::append_data_sources(plan.user_text,
                                                             message.data_source_attachments);
  return plan;
}

acp::PromptRequest build_prompt_request(const std::string& session_id, const std::string& text,
                                        const std::optional<std::vector<acp::ContentBlock>>& content_blocks,
                                        const std::string& request_id) {
  if (content_blocks)
    spdlog::debug("📎 构建带附件的 Prompt 请求");
  else
    spdlog::debug("📝 构建纯文本 Prompt 请求");
  acp::Json prompt = acp::Json::array();
  prompt.push_back({{"type", "text"}, {"text", text}});
  if (content_blocks)
    for (const auto& block : *content_blocks) prompt.push_back(block);
  spdlog::debug("🔧 [build_prompt] 将 request_id={} 放入 PromptRequest.meta", request_id);
  return acp::Json{{"sessionId", session_id},
                   {"prompt", std::move(prompt)},
                   {"_meta", {{"request_id", request_id}}}};
}

AcpAgentWorker::AcpAgentWorker(std::shared_ptr<SessionManager> session_manager,
                               fs::path projects_root, SessionFileCheck session_file_check)
    : session_manager_(std::move(session_manager)),
      projects_root_(std::move(projects_root)),
      session_file_check_(std::move(session_file_check)) {
  if (!session_file_check_)
    session_file_check_ = [](std::string id, std::string path) {
      return agent_abstraction::session_file_exists(std::move(id), std::move(path));
    };
}

boost::asio::awaitable<std::expected<PromptDispatchResult, std::string>> AcpAgentWorker::handle_request(
    PromptMessage message, std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::vector<acp::ContentBlock>> content_blocks,
    std::optional<std::string> service_uuid, std::shared_ptr<ApiConfigStore> api_configs) const {
  spdlog::info("📨 AcpAgentWorker 处理请求，project_id: {}", message.project_id);

  const fs::path project_path = normalize_project_path(message.project_path);
  spdlog::debug("📂 路径规范化: {}", debug_path(project_path));

  // The HTTP layer builds the path below the projects root; refuse anything that is not, so a
  // crafted id can never make the agent work (or a folder appear) elsewhere.
  if (!is_under_projects_root(project_path, projects_root_)) {
    std::string err = fmt::format("项目目录不在项目根目录下: {}", project_path.string());
    spdlog::error("❌ {}", err);
    co_return std::unexpected(std::move(err));
  }

  std::error_code ec;
  if (!fs::exists(project_path, ec)) {
    spdlog::info("Project path does not exist, creating: {}", debug_path(project_path));
    fs::create_directories(project_path, ec);
    if (ec) {
      spdlog::error("❌ 创建项目目录失败: {}", ec.message());
      co_return std::unexpected(ec.message());
    }
  }

  WorkerPlan plan = plan_request(message);

  if (message.session_id) {
    const bool exists = co_await session_file_check_(*message.session_id, path_text_lossy(project_path));
    if (exists) {
      spdlog::info("✅ Session 文件存在，尝试 resume: {}", *message.session_id);
      plan.options.resume_session_id = *message.session_id;
    } else {
      spdlog::warn("⚠️ Session 文件不存在，跳过 resume，将创建新会话: session_id={}", *message.session_id);
    }
  }

  auto session = co_await session_manager_->get_or_create_session(
      message.project_id, project_path, message.session_id, std::move(model_provider),
      std::move(service_uuid), std::move(plan.options));
  if (!session) {
    spdlog::error("❌ 获取或创建会话失败: {}", session.error());
    co_return std::unexpected(std::move(session.error()));
  }
  auto& [agent, is_new_session] = *session;
  spdlog::info("✅ 会话已准备，session_id: {}, is_new: {}", agent.session_id, is_new_session);

  auto request = build_prompt_request(agent.session_id, plan.prompt_text, content_blocks,
                                      message.request_id);
  // The prompt goes to the agent obtained above, not to whatever entry is current by now.
  auto sent = co_await session_manager_->send_prompt(agent, std::move(request));
  if (!sent) {
    spdlog::error("❌ 发送 Prompt 请求失败: {}", sent.error());
    co_return std::unexpected(std::move(sent.error()));
  }
  spdlog::info("✅ Prompt 请求已发送，project_id: {}", message.project_id);

  PromptDispatchResult result{
      .project_id = message.project_id,
      .session_id = agent.session_id,
      .error = std::nullopt,
      .request_id = message.request_id,
      .new_session_handles = std::nullopt,
      .service_type = message.service_type,
      .is_new_session = is_new_session,
  };
  if (is_new_session)
    result.new_session_handles = PromptDispatchResult::NewSessionHandles{
        .prompt_tx = agent.prompt_tx,
        .cancel_tx = agent.cancel_tx,
        .lifecycle_handle = agent.lifecycle_handle,
    };
  (void)api_configs;  // held until the call ends, nothing more
  co_return result;
}

}  // namespace brelm::agent_runner
