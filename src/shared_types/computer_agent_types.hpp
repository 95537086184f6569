#pragma once
// The chat request of POST /computer/chat and the agent overrides it carries. Read from JSON only.
#include <platform/outside_text.hpp>
#include <shared_types/attachment.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/model_provider.hpp>
#include <shared_types/strict_json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::shared_types {

// The request's own texts keep this type: formatted into a log line they are escaped.
using OutsideText = platform::OutsideText;

// The agent a request names when its agent server has no agent_id.
inline constexpr std::string_view kDefaultAgentId = "claude-code-acp-ts";

struct ServiceResourceLimits {
  std::optional<double> memory_limit;  // bytes
  std::optional<double> cpu_limit;     // processor cores
  std::optional<double> swap_limit;    // bytes
  friend bool operator==(const ServiceResourceLimits&, const ServiceResourceLimits&) = default;
};

// "custom": the source of a context server given without one.
std::string default_context_server_source();

struct ChatContextServerConfig {
  OutsideText source = default_context_server_source();
  bool enabled = true;
  std::optional<OutsideText> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  friend bool operator==(const ChatContextServerConfig&, const ChatContextServerConfig&) = default;
};

struct ChatAgentServerConfig {
  std::optional<OutsideText> agent_id;
  std::optional<OutsideText> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::map<std::string, std::string>> metadata;
  friend bool operator==(const ChatAgentServerConfig&, const ChatAgentServerConfig&) = default;
};

struct ChatAgentConfig {
  std::optional<ChatAgentServerConfig> agent_server;
  std::map<OutsideText, ChatContextServerConfig> context_servers;  // by name
  std::optional<ServiceResourceLimits> resource_limits;
  friend bool operator==(const ChatAgentConfig&, const ChatAgentConfig&) = default;
};

struct ComputerChatRequest {
  OutsideText user_id;
  std::optional<OutsideText> project_id;
  OutsideText prompt;
  std::optional<OutsideText> session_id;
  std::vector<Attachment> attachments;
  std::vector<std::string> data_source_attachments;
  std::optional<ModelProviderConfig> model_provider;
  std::optional<OutsideText> request_id;
  std::optional<OutsideText> system_prompt;
  std::optional<OutsideText> user_prompt;
  std::optional<ChatAgentConfig> agent_config;
  friend bool operator==(const ComputerChatRequest&, const ComputerChatRequest&) = default;
};

// The agent's id, or "claude-code-acp-ts" when absent (an empty id stays empty).
std::string_view agent_id_or_default(const ChatAgentServerConfig& c);

// Readers: object form (keys in any order, unknown keys skipped, a known key twice refused) or
// positional array form.
strict::Result<ComputerChatRequest> read_computer_chat_request(std::string_view body);
strict::Result<ComputerChatRequest> read_computer_chat_request(const strict::Value& v,
                                                               const strict::Path& at);
strict::Result<ChatAgentConfig> read_chat_agent_config(const strict::Value& v,
                                                       const strict::Path& at);
strict::Result<ChatAgentServerConfig> read_chat_agent_server_config(const strict::Value& v,
                                                                    const strict::Path& at);
strict::Result<ChatContextServerConfig> read_chat_context_server_config(const strict::Value& v,
                                                                        const strict::Path& at);
strict::Result<ServiceResourceLimits> read_service_resource_limits(const strict::Value& v,
                                                                   const strict::Path& at);

// Log forms. Environment and metadata values pass through the masking rule; the model provider
// prints in its own masked form.
DebugNode debug_node(const ServiceResourceLimits& v);
DebugNode debug_node(const ChatContextServerConfig& v);
DebugNode debug_node(const ChatAgentServerConfig& v);
DebugNode debug_node(const ChatAgentConfig& v);
DebugNode debug_node(const std::optional<ChatAgentConfig>& v);
DebugNode debug_node(const ModelProviderConfig& v);
DebugNode debug_node(const std::optional<ModelProviderConfig>& v);
DebugNode debug_node(const ComputerChatRequest& v);

}  // namespace brelm::shared_types

BRELM_DEBUG_FORMATTER(brelm::shared_types::ServiceResourceLimits);
BRELM_DEBUG_FORMATTER(brelm::shared_types::ChatContextServerConfig);
BRELM_DEBUG_FORMATTER(brelm::shared_types::ChatAgentServerConfig);
BRELM_DEBUG_FORMATTER(brelm::shared_types::ChatAgentConfig);
BRELM_DEBUG_FORMATTER(std::optional<brelm::shared_types::ChatAgentConfig>);
BRELM_DEBUG_FORMATTER(brelm::shared_types::ComputerChatRequest);
