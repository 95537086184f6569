#pragma once
// The chat core: accepts one chat request for a project. It refuses a busy agent, reserves the
// project in the registry, queues the prompt on the agent runtime and turns the worker's receipt
// into the chat result. It never fails as a function: every refusal is a ChatRefusal.
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/agent_runtime.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brelm::agent_runner {

struct RunnerState;  // runner_state.hpp

// What the chat route passes with every call: the runtime and the runner's state (registry,
// session cache, the two model-provider maps).
struct ChatContext {
  std::shared_ptr<AgentRuntime> runtime;
  std::shared_ptr<RunnerState> state;
  // Where project directories are created.
  std::shared_ptr<platform::BlockingPool> blocking;
  // Project directories are made only below it (empty: anywhere).
  std::filesystem::path projects_root{};
};

// Creates `dir` and its parents on `pool`, never on the calling io thread. The error of the creation, or operation_aborted once the pool is stopped. With a `root`,
// a `dir` that does not lie below it once its links are followed (a folder of the path that is a
// link to elsewhere) is checked before anything is made and never made: the agent worker then
// refuses the chat in words.
boost::asio::awaitable<std::error_code> create_directories_blocking(platform::BlockingPool& pool,
                                                                    std::filesystem::path dir,
                                                                    std::filesystem::path root = {});

// One chat request as the HTTP route hands it over: the worker's prompt record, built once from the
// parsed request, and what travels beside it to the worker.
struct ChatCoreRequest {
  agent_abstraction::PromptMessage prompt;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  bool unlimited_mode = true;  // true: no session slot is taken
  // The caller has made the project folder (the chat route does, to answer a failure in its own
  // words): the core does not make it a second time.
  bool project_dir_made = false;
};

// A chat the worker took.
struct ChatAccepted {
  std::string project_id;
  std::string session_id;
  std::string request_id;
};

// Why a chat was refused; each kind answers with its envelope code.
enum class ChatRefusalKind : std::uint8_t {
  AgentBusy,            // "9010"
  AgentError,           // "AGENT_ERROR": the worker could not dispatch the prompt
  TooManyRequests,      // "TOO_MANY_REQUESTS": every session slot taken
  ServiceUnavailable,   // "SERVICE_UNAVAILABLE": the worker is not running
  InternalServerError,  // "INTERNAL_SERVER_ERROR"
  ChatError,            // "CHAT_ERROR": a receipt with an error but no code of its own
};

std::string_view envelope_code(ChatRefusalKind kind);
// The kind of a worker receipt's code; ChatError for a code without a kind of its own.
ChatRefusalKind refusal_kind_of_code(std::string_view code);

struct ChatRefusal {
  ChatRefusalKind kind = ChatRefusalKind::ChatError;
  std::string message;
  std::string project_id;
  std::string session_id;  // the request's or the receipt's; empty when there is none
  std::string_view code() const { return envelope_code(kind); }
};

using ChatCoreResult = std::expected<ChatAccepted, ChatRefusal>;

boost::asio::awaitable<ChatCoreResult> handle_chat_core(ChatContext ctx, ChatCoreRequest request);

// UUID v4 texts.
std::string new_uuid_v4_hyphenated();
std::string new_uuid_v4_simple();

}  // namespace brelm::agent_runner
