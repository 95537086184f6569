#pragma once
// The records a chat request passes through on its way to a worker request task and back: the
// request message, the worker's receipt, the two model-provider maps and the envelope codes the
// chat routes answer with.
#include <agent_abstraction/session_types.hpp>
#include <platform/locked_map.hpp>
#include <platform/oneshot.hpp>
#include <shared_types/http_result.hpp>
#include <shared_types/model_provider.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

// Envelope codes of the runner's routes, all in one place.
inline constexpr const char* kCodeSuccess = shared_types::kSuccessCode.data();
inline constexpr const char* kCodeAgentBusy = "9010";
inline constexpr const char* kAgentBusyMessage =
    "Agent 正在执行任务，请等待当前任务完成后再发送新请求";
inline constexpr const char* kCodeAgentError = "AGENT_ERROR";
inline constexpr const char* kCodeTooManyRequests = "TOO_MANY_REQUESTS";
inline constexpr const char* kCodeServiceUnavailable = "SERVICE_UNAVAILABLE";
inline constexpr const char* kCodeInternalServerError = "INTERNAL_SERVER_ERROR";
inline constexpr const char* kCodeChatError = "CHAT_ERROR";  // a refusal without a code of its own
inline constexpr const char* kCodeValidationError = "VALIDATION_ERROR";
inline constexpr const char* kCodeInternalError = "INTERNAL_ERROR";
inline constexpr const char* kCodeSessionNotFound = "SESSION_NOT_FOUND";
inline constexpr const char* kCodeForbidden = "FORBIDDEN";  // a web page's request from elsewhere

// service_uuid -> model provider of the request that created it. Shared between the HTTP state,
// the chat core and every worker request.
class ApiConfigStore : public platform::LockedMap<shared_types::ModelProviderConfig> {};

// project id -> the service_uuid of the project's latest model provider.
class ProjectServiceMap : public platform::LockedMap<std::string> {};

// The worker's receipt for one submission.
struct ChatPromptResponse {
  std::string project_id;
  std::string session_id;
  std::string code;  // "0000" when dispatched
  std::optional<std::string> error;
  std::optional<std::string> request_id;
  agent_abstraction::AgentServiceType service_type = agent_abstraction::AgentServiceType::ComputerAgentRunner;
};

// Field-by-field debug rendering, used when a receipt could not be delivered.
std::string to_debug_string(const ChatPromptResponse& r);

// The message of the runtime's request channel.
struct WorkerChatRequest {
  agent_abstraction::PromptMessage prompt;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  std::optional<std::string> service_uuid;  // set exactly when a model provider was given
  platform::OneshotSender<ChatPromptResponse> response_tx;
  std::shared_ptr<ApiConfigStore> api_configs;
  bool unlimited_mode = true;  // true: no session slot is taken
};

inline constexpr std::size_t kRequestChannelCapacity = 100;

}  // namespace brelm::agent_runner
