#pragma once
// The one record of the progress stream: an agent session event as the caller sees it.
#include <shared_types/acp_types.hpp>
#include <shared_types/timestamp.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brelm::shared_types {

enum class NotifyMessageType {
  SessionPromptStart = 0,
  SessionPromptEnd = 1,
  AgentSessionUpdate = 2,
  Heartbeat = 3,
};

// "sessionPromptStart", "sessionPromptEnd", "agentSessionUpdate", "heartbeat".
std::string_view to_wire(NotifyMessageType t);
// The variant names, for log lines: "SessionPromptStart", ...
std::string_view to_log(NotifyMessageType t);

namespace session_notify_event {
struct SessionUpdate {
  std::string session_id;
  acp::SessionUpdate update;  // wire form, {"sessionUpdate": kind, ...}
  std::optional<std::string> request_id;
};
struct SessionPromptStart {
  std::string session_id;
  std::optional<std::string> request_id;
};
struct SessionPromptEnd {
  std::string session_id;
  std::optional<std::string> error_message;
  std::optional<std::string> request_id;
  acp::StopReason stop_reason = acp::StopReason::EndTurn;
};
struct SessionPromptError {
  std::string session_id;
  acp::ProtocolError error;
  std::optional<std::string> request_id;
};
}  // namespace session_notify_event

// What the session notifiers hand to the session cache.
struct SessionNotifyEvent
    : std::variant<session_notify_event::SessionUpdate, session_notify_event::SessionPromptStart,
                   session_notify_event::SessionPromptEnd,
                   session_notify_event::SessionPromptError> {
  using SessionUpdate = session_notify_event::SessionUpdate;
  using SessionPromptStart = session_notify_event::SessionPromptStart;
  using SessionPromptEnd = session_notify_event::SessionPromptEnd;
  using SessionPromptError = session_notify_event::SessionPromptError;
  using variant::variant;

  std::string_view session_id() const;
  const std::optional<std::string>& request_id() const;
  const variant& as_variant() const { return *this; }
  variant& as_variant() { return *this; }
};

struct AgentSessionNotifyMessage {
  std::string session_id;                                          // "sessionId"
  NotifyMessageType message_type = NotifyMessageType::Heartbeat;  // "messageType"
  std::string sub_type;                                            // "subType"
  nlohmann::json data = nlohmann::json::object();                  // "data"; keys sorted
  SystemTime timestamp{};                                          // "timestamp"

  // The message of one event; the timestamp is taken from `now` before anything else.
  static AgentSessionNotifyMessage from_event(SessionNotifyEvent event,
                                              const Clock& now = system_now);
};

// Compact JSON: {"sessionId","messageType","subType","data","timestamp"} in that order, data's keys
// sorted at every depth, raw UTF-8. Never fails: invalid UTF-8 in any text becomes U+FFFD.
std::string write_json(const AgentSessionNotifyMessage& m);
// The same text, appended to `out`.
void append_json(std::string& out, const AgentSessionNotifyMessage& m);
// The same envelope around data already in its JSON text (see session_update_render.hpp).
void append_json(std::string& out, std::string_view session_id, NotifyMessageType type,
                 std::string_view sub_type, std::string_view data_json, SystemTime timestamp);

// The "sessionPromptEnd" data of a stop reason: {"description","reason"} with the Chinese
// description; the sub type is acp::to_wire(reason).
std::string_view stop_reason_description(acp::StopReason r);

}  // namespace brelm::shared_types
