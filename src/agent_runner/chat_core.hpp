#pragma once
// The chat core: accepts one chat request for a project. It refuses a busy agent, reserves the
// project in the registry, queues the prompt on the agent runtime and turns the worker's receipt
// into the chat result. It never fails as a function: every refusal is a ChatCoreResult.
#include <agent_runner/agent_runtime.hpp>
#include <shared_types/attachment.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelm::agent_runner {

// The runner's three shared handles the chat route passes with every call.
struct ChatContext {
  std::shared_ptr<AgentRuntime> runtime;
  std::shared_ptr<ApiConfigStore> api_config_store;
  std::shared_ptr<ProjectServiceMap> project_service_map;
};

// The fields of one chat request, as the HTTP route hands them over.
struct ChatCoreRequest {
  std::string project_id;
  std::filesystem::path project_dir;  // projects root / user id / project id
  std::string prompt;
  std::string request_id;
  std::optional<std::string> session_id;
  std::vector<shared_types::Attachment> attachments;
  std::vector<std::string> data_source_attachments;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  std::optional<std::string> system_prompt;
  std::optional<std::string> user_prompt;
  std::optional<shared_types::ChatAgentConfig> agent_config;
  AgentServiceType service_type = AgentServiceType::ComputerAgentRunner;
  bool unlimited_mode = true;
};

struct ChatCoreResult {
  std::string project_id;
  std::string session_id;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
  bool success = false;
};

boost::asio::awaitable<ChatCoreResult> handle_chat_core(ChatContext ctx, ChatCoreRequest request);

// The prompt record the chat core assembles. Built field by field; build() refuses a record whose
// required fields were not all set ("`{}` must be initialized", first of project_id, project_path,
// session_id, prompt).
struct ChatPrompt {
  std::string project_id;
  std::filesystem::path project_path;
  std::string prompt;
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  std::vector<shared_types::Attachment> attachments;
  std::vector<std::string> data_source_attachments;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  std::optional<std::string> system_prompt;
  std::optional<std::string> user_prompt;
  std::optional<shared_types::ChatAgentConfig> agent_config;
  AgentServiceType service_type = AgentServiceType::ComputerAgentRunner;
};

class ChatPromptBuilder {
 public:
  ChatPromptBuilder& project_id(std::string v);
  ChatPromptBuilder& project_path(std::filesystem::path v);
  ChatPromptBuilder& prompt(std::string v);
  ChatPromptBuilder& session_id(std::optional<std::string> v);
  ChatPromptBuilder& request_id(std::optional<std::string> v);
  ChatPromptBuilder& attachments(std::vector<shared_types::Attachment> v);
  ChatPromptBuilder& data_source_attachments(std::vector<std::string> v);
  ChatPromptBuilder& model_provider(std::optional<shared_types::ModelProviderConfig> v);
  ChatPromptBuilder& system_prompt(std::optional<std::string> v);
  ChatPromptBuilder& user_prompt(std::optional<std::string> v);
  ChatPromptBuilder& agent_config(std::optional<shared_types::ChatAgentConfig> v);
  ChatPromptBuilder& service_type(AgentServiceType v);
  std::expected<ChatPrompt, std::string> build();

 private:
  ChatPrompt p_;
  bool has_project_id_ = false, has_project_path_ = false, has_session_id_ = false,
       has_prompt_ = false;
};

// Every field carries over by name except model_provider; a missing request id becomes a new
// UUID v4 as 32 lower-case hex digits.
PromptMessage to_prompt_message(ChatPrompt p);

// UUID v4 texts.
std::string new_uuid_v4_hyphenated();
std::string new_uuid_v4_simple();

}  // namespace brelm::agent_runner
