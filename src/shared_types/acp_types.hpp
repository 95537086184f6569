#pragma once
// Agent Client Protocol records as this program handles them.
//
// Protocol records travel in their wire form (camelCase JSON): we forward most of them without
// looking inside, so a JSON value is the record. Only the few fields we act on get names here.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brelm::shared_types::acp {

using Json = nlohmann::json;

// Protocol version this client speaks in initialize.
inline constexpr int kProtocolVersion = 1;

// {"name","command","args":[...],"env":[{"name","value"}]} for stdio servers;
// {"type":"http"|"sse","name","url","headers":[{"name","value"}]} for remote ones.
using McpServer = Json;
// {"type":"text","text"} | {"type":"image","data","mimeType"} | {"type":"audio",...} |
// {"type":"resource","resource":{...}} | {"type":"resource_link",...}
using ContentBlock = Json;
// The "update" member of session/update params: {"sessionUpdate":"agent_message_chunk",...}.
using SessionUpdate = Json;
// The request id a prompt's params carry: "_meta"."request_id" when it is a JSON string.
inline std::optional<std::string> request_id_from_meta(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto id = meta->find("request_id");
  if (id == meta->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// session/prompt params ({"sessionId","prompt":[ContentBlock...],"_meta"?}) on their way to the
// agent, already encoded: a prompt near the line bound is encoded where slow work may run, and the
// io thread that sends it only writes its bytes. Explicit, so that no tree is encoded unnoticed.
struct PromptRequest {
  PromptRequest() = default;
  // Bytes that are not UTF-8 become U+FFFD, as in every line we send.
  explicit PromptRequest(const Json& params)
      : json(params.dump(-1, ' ', false, Json::error_handler_t::replace)), request_id(request_id_from_meta(params)) {}
  std::string json;                       // the params as JSON text
  std::optional<std::string> request_id;  // "_meta"."request_id", for the turn's messages
};
// session/cancel params: {"sessionId","_meta"?}.
using CancelNotification = Json;

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };

// Wire spelling: "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled".
inline std::string_view to_wire(StopReason r) {
  switch (r) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
    case StopReason::Cancelled: return "cancelled";
  }
  return "end_turn";
}

// Log spelling: "EndTurn", "MaxTokens", ...
inline std::string_view to_log(StopReason r) {
  switch (r) {
    case StopReason::EndTurn: return "EndTurn";
    case StopReason::MaxTokens: return "MaxTokens";
    case StopReason::MaxTurnRequests: return "MaxTurnRequests";
    case StopReason::Refusal: return "Refusal";
    case StopReason::Cancelled: return "Cancelled";
  }
  return "EndTurn";
}

inline std::optional<StopReason> stop_reason_from_wire(std::string_view s) {
  if (s == "end_turn") return StopReason::EndTurn;
  if (s == "max_tokens") return StopReason::MaxTokens;
  if (s == "max_turn_requests") return StopReason::MaxTurnRequests;
  if (s == "refusal") return StopReason::Refusal;
  if (s == "cancelled") return StopReason::Cancelled;
  return std::nullopt;
}

// A JSON-RPC error object: {"code","message","data"?}.
struct ProtocolError {
  int code = 0;
  std::string message;
  std::optional<Json> data;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

}  // namespace brelm::shared_types::acp
