/*
 * Turns one prompt message into a WorkerPlan without starting a session. plan_request picks the
 * agent id, the system prompt and the user template, looking at the message first and the servers
 * configuration second. It checks that the text will fit in the one line sent to the agent before
 * building that text, then chooses the MCP servers and appends any data sources. A failed size
 * check returns an error string for the caller instead of a plan, and the byte checks measure
 * JSON-encoded size.
 */
#include <agent_abstraction/launch/request_plan.hpp>

#include <agent_abstraction/jsonrpc.hpp>
#include <agent_abstraction/launch/launcher.hpp>
#include <agent_config/config.hpp>
#include <agent_config/default_agent_config.hpp>
#include <agent_config/servers_config.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>

namespace brelm::agent_abstraction {

namespace {

// Converts the message's own server entries, field by field, into the configuration's form that
// build_mcp_servers takes.
agent_config::ContextServers to_context_servers(
    const std::map<shared_types::OutsideText, shared_types::ChatContextServerConfig>& servers) {
  agent_config::ContextServers out;
  for (const auto& [name, s] : servers)
    out.emplace(name.text(), agent_config::ContextServerConfig{
                                 .source = s.source.text(),
                                 .enabled = s.enabled,
                                 .command = platform::raw_text(s.command),
                                 .args = s.args,
                                 .env = s.env,
                             });
  return out;
}

// What the line sent holds besides the prompt's text: the envelope, the session id and the
// attachments' room aside (attachments have a bound of their own and are left out past it).
constexpr std::size_t kLineEnvelopeBytes = 4096;

// How many data sources one chat may name: each becomes a section of the prompt.
constexpr std::size_t kMaxDataSources = 100;

// The bytes the template's text takes on the line sent (its JSON string, escapes included),
// counted before it is built: each placeholder takes the prompt's encoded size. Saturates at
// SIZE_MAX.
std::size_t encoded_template_size(std::string_view template_text, std::string_view prompt) {
  static constexpr std::string_view kPlaceholder = "{user_prompt}";
  // json_string_bytes counts the two enclosing quotes, so each piece drops 2 and fixed starts at 2
  // for the single pair the whole string gets. For the template "Q: {user_prompt}!" and the prompt
  // "hi", with plain text encoding as itself: per_prompt is 2, fixed is 2+3+1 = 6, there is one
  // hit, and the result is 8, the length of "Q: hi!" with its quotes.
  const std::size_t per_prompt = jsonrpc::json_string_bytes(prompt) - 2;
  std::size_t fixed = 2;
  std::size_t hits = 0;
  std::size_t pos = 0;
  for (auto hit = template_text.find(kPlaceholder); hit != std::string_view::npos;
       hit = template_text.find(kPlaceholder, pos)) {
    fixed += jsonrpc::json_string_bytes(template_text.substr(pos, hit - pos)) - 2;
    ++hits;
    pos = hit + kPlaceholder.size();
  }
  fixed += jsonrpc::json_string_bytes(template_text.substr(pos)) - 2;
  // This rejects the case where hits*per_prompt would not fit beside fixed; the caller then sees
  // SIZE_MAX, which exceeds any line_room.
  if (hits != 0 && per_prompt > (SIZE_MAX - fixed) / hits) return SIZE_MAX;
  return fixed + hits * per_prompt;
}

}  // namespace

std::string_view embedded_system_instructions() { return agent_config::DEFAULT_SYSTEM_PROMPT; }

std::expected<WorkerPlan, std::string> plan_request(const PromptMessage& message) {
  WorkerPlan plan;
  // The low bit of service_type is the flag passed to load_servers_config.
  const auto config = agent_config::load_servers_config(
      (static_cast<std::uint8_t>(message.service_type) & 1u) != 0);
  const auto& agent_config = message.agent_config;

  // Without an agent_server in the message the default agent id is used. find_agent_config may
  // find no entry for it, and each later choice then falls past the entry.
  plan.agent_id = (agent_config && agent_config->agent_server)
                      ? std::string(shared_types::agent_id_or_default(*agent_config->agent_server))
                      : std::string(shared_types::kDefaultAgentId);
  SPDLOG_DEBUG("🎯 使用的 Agent ID: {}", platform::escape_for_log(plan.agent_id));
  const agent_config::AgentConfig* entry =
      agent_config::find_agent_config(config.agent_servers, plan.agent_id);

  // The system prompt is chosen in this order: the message's non-empty prompt; then the agent
  // entry's template, only when its source is Custom and it is non-empty; then the built-in
  // instructions.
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

  // user_template points into the message or the entry, and both outlive its use below; null means
  // the prompt is sent unchanged.
  const std::string* user_template = nullptr;
  if (message.user_prompt && !message.user_prompt->empty()) {
    user_template = &*message.user_prompt;
    plan.user_prompt_template = true;
  } else if (entry && entry->user_prompt && entry->user_prompt->enabled) {
    user_template = &entry->user_prompt->template_;
  }
  // The text's bound is the line the agent is sent, measured as it is sent (escapes included:
  // a control character takes six bytes there) and before anything is built.
  const std::size_t line_room = jsonrpc::kMaxLineBytes -
                                std::min(jsonrpc::kMaxLineBytes, kLineEnvelopeBytes + jsonrpc::json_string_bytes(message.request_id));
  // The source count is checked before any text, so too many sources fail even when the prompt is
  // short.
  if (message.data_source_attachments.size() > kMaxDataSources) {
    std::string err = fmt::format("提示词过长: 数据源超过 {} 个上限", kMaxDataSources);
    SPDLOG_ERROR("❌ {} (data_sources={})", err, message.data_source_attachments.size());
    return std::unexpected(std::move(err));
  }
  if (user_template) {
    // The template is measured before apply_user_prompt_template builds it, so an oversized
    // expansion is refused before it exists.
    const auto size = encoded_template_size(*user_template, message.prompt);
    if (size > line_room) {
      std::string err = fmt::format("提示词过长: 用户提示词模板展开后超过 {} MiB 上限", jsonrpc::kMaxLineBytes >> 20);
      SPDLOG_ERROR("❌ {} (template_len={}, original_len={}, encoded_len={})", err, user_template->size(),
                   message.prompt.size(), size);
      return std::unexpected(std::move(err));
    }
    plan.user_text = agent_config::apply_user_prompt_template(*user_template, message.prompt);
  } else {
    if (jsonrpc::json_string_bytes(message.prompt) > line_room) {
      std::string err = fmt::format("提示词过长: 超过 {} MiB 上限", jsonrpc::kMaxLineBytes >> 20);
      SPDLOG_ERROR("❌ {} (original_len={})", err, message.prompt.size());
      return std::unexpected(std::move(err));
    }
    plan.user_text = message.prompt;
  }

  SPDLOG_INFO(
      "📝 提示词处理 - 系统提示词: has_override={}, length={} | 用户提示词: has_template={}, "
      "original_len={}, final_len={}",
      plan.system_prompt_override, plan.system_prompt.size(), plan.user_prompt_template,
      message.prompt.size(), plan.user_text.size());
  // Checking should_log first avoids escaping both full prompts when debug logging is off.
  if (spdlog::should_log(spdlog::level::debug)) {
    SPDLOG_DEBUG("📝 系统提示词: has_override={}, length={}, content={}", plan.system_prompt_override,
                  plan.system_prompt.size(), platform::escape_for_log(plan.system_prompt));
    SPDLOG_DEBUG("📝 用户提示词: has_template={}, original_len={}, final_len={}, final_content={}",
                  plan.user_prompt_template, message.prompt.size(), plan.user_text.size(),
                  platform::escape_for_log(plan.user_text));
  }

  // An empty server map in the message counts as no override, so the configuration file's servers
  // are used.
  const agent_config::ContextServers servers =
      (agent_config && !agent_config->context_servers.empty())
          ? to_context_servers(agent_config->context_servers)
          : config.context_servers;
  SPDLOG_DEBUG("🔌 MCP 服务器配置: has_override={}, count={}", agent_config.has_value(), servers.size());
  plan.options.mcp_servers = build_mcp_servers(servers);
  SPDLOG_DEBUG("🔌 转换后的 MCP 服务器数量: {}", plan.options.mcp_servers.size());

  plan.options.system_prompt = plan.system_prompt;
  plan.options.service_type = message.service_type;
  // Only a server supplied in the message becomes the override, and its args are masked before
  // they are logged.
  if (agent_config && agent_config->agent_server) {
    const auto& server = *agent_config->agent_server;
    SPDLOG_DEBUG("📝 使用用户指定的 Agent 服务器配置: command={}, args={}",
                  server.command,
                  shared_types::debug_node_optional(server.args ? std::optional(shared_types::mask_args(*server.args))
                                                                : std::nullopt)
                      .render(false));
    plan.options.agent_server_override = server;
  }

  // Without data sources the prompt text is the user text, which has already been checked against
  // line_room.
  if (message.data_source_attachments.empty()) {
    plan.prompt_text = plan.user_text;
    return plan;
  }
  // A source is pretty-printed, which can make it many times its size: the building stops at the
  // line's room (its bytes never pass their encoded size), and what was built is then measured
  // encoded.
  auto with_sources = agent_config::append_data_sources(plan.user_text, message.data_source_attachments, line_room);
  // A nullopt from append_data_sources is treated as too long; the log then reports only ">
  // line_room", since no size is known.
  if (!with_sources || jsonrpc::json_string_bytes(*with_sources) > line_room) {
    std::string err = fmt::format("提示词过长: 加入数据源后超过 {} MiB 上限", jsonrpc::kMaxLineBytes >> 20);
    SPDLOG_ERROR("❌ {} (final_len={})", err,
                 with_sources ? std::to_string(with_sources->size()) : "> " + std::to_string(line_room));
    return std::unexpected(std::move(err));
  }
  plan.prompt_text = std::move(*with_sources);
  return plan;
}

}  // namespace brelm::agent_abstraction
