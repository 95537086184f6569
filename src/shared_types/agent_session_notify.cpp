/*
 * Turns a session event into the progress stream's record and writes that record as compact JSON.
 * from_event reads the clock first, then moves the event's fields into the message, so the event
 * it owns by value is consumed. session_update_message takes a protocol update apart into a sub
 * type and a data object. append_envelope writes the fixed fields in order and calls back for the
 * data between them, so both append_json overloads share it: one writes a held JSON value, the
 * other splices in data text the caller has already encoded.
 */
#include <shared_types/agent_session_notify.hpp>
#include <shared_types/strict_json.hpp>

#include <algorithm>

namespace brelm::shared_types {

using nlohmann::json;

std::string_view to_wire(NotifyMessageType t) {
  switch (t) {
    case NotifyMessageType::SessionPromptStart: return "sessionPromptStart";
    case NotifyMessageType::SessionPromptEnd: return "sessionPromptEnd";
    case NotifyMessageType::AgentSessionUpdate: return "agentSessionUpdate";
    case NotifyMessageType::Heartbeat: return "heartbeat";
  }
  // Reached only when `t` holds a value outside the four named cases, which then falls back to the
  // heartbeat spelling.
  return "heartbeat";
}

std::string_view to_log(NotifyMessageType t) {
  switch (t) {
    case NotifyMessageType::SessionPromptStart: return "SessionPromptStart";
    case NotifyMessageType::SessionPromptEnd: return "SessionPromptEnd";
    case NotifyMessageType::AgentSessionUpdate: return "AgentSessionUpdate";
    case NotifyMessageType::Heartbeat: return "Heartbeat";
  }
  return "Heartbeat";
}

// This text goes in a sessionPromptEnd's data as "description", beside to_log's spelling as
// "reason".
std::string_view stop_reason_description(acp::StopReason r) {
  switch (r) {
    case acp::StopReason::EndTurn: return "正常结束";
    case acp::StopReason::MaxTokens: return "达到最大令牌数限制";
    case acp::StopReason::MaxTurnRequests: return "达到最大请求数限制";
    case acp::StopReason::Refusal: return "代理拒绝继续";
    case acp::StopReason::Cancelled: return "用户取消";
  }
  return "正常结束";
}

std::string_view SessionNotifyEvent::session_id() const {
  // Every alternative has a session_id member, so one generic lambda serves all four.
  return std::visit([](const auto& e) -> std::string_view { return e.session_id; }, as_variant());
}

const std::optional<std::string>& SessionNotifyEvent::request_id() const {
  // The reference points into the held alternative and stays valid only while the event lives
  // unchanged.
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.request_id; },
                    as_variant());
}

namespace {

// The update's payload without the protocol's "sessionUpdate" tag, which the sub type replaces.
json untagged(json&& update) {
  // A non-object update yields an empty object; erasing a missing tag does nothing, so an untagged
  // object passes through whole.
  json payload = update.is_object() ? std::move(update) : json::object();
  payload.erase("sessionUpdate");
  return payload;
}

// Takes the update apart rather than copying it: it is the bulk of the message.
void session_update_message(AgentSessionNotifyMessage& m, json&& update) {
  m.message_type = NotifyMessageType::AgentSessionUpdate;
  // `kind` stays empty when the update is no object or its tag is missing or not a string, which
  // ends in the unknown branch.
  std::string kind;
  if (update.is_object()) {
    auto it = update.find("sessionUpdate");
    if (it != update.end() && it->is_string()) kind = it->get<std::string>();
  }
  // These six kinds keep their fields at the top of data: {"sessionUpdate":"plan","entries":[...]}
  // gives sub type "plan" and data {"entries":[...]}.
  if (kind == "user_message_chunk" || kind == "agent_message_chunk" ||
      kind == "agent_thought_chunk" || kind == "tool_call" || kind == "tool_call_update" ||
      kind == "plan") {
    m.sub_type = kind;
    m.data = untagged(std::move(update));
  } else if (kind == "available_commands_update") {
    m.sub_type = kind;
    // Here the whole remaining payload is nested under one key, so data reads
    // {"available_commands":{...}}; the current_mode_update branch nests it the same way under
    // "current_mode_id".
    m.data = json::object({{"available_commands", untagged(std::move(update))}});
  } else if (kind == "current_mode_update") {
    m.sub_type = kind;
    m.data = json::object({{"current_mode_id", untagged(std::move(update))}});
  } else {
    // Kinds this program does not know reach the caller as an empty object (the connection logs
    // the raw update at debug level): what an agent puts there is not passed on unread.
    m.sub_type = "unknown_update";
    m.data = json::object();
  }
}

}  // namespace

AgentSessionNotifyMessage AgentSessionNotifyMessage::from_event(SessionNotifyEvent event,
                                                                const Clock& now) {
  AgentSessionNotifyMessage m;
  // A Clock that tests false falls back to the system clock.
  m.timestamp = now ? now() : system_now();
  m.data = json::object();
  std::optional<std::string> request_id;
  // The lambda takes each alternative by mutable reference, so the moves below empty the event's
  // strings and JSON instead of copying them.
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        m.session_id = std::move(e.session_id);
        request_id = std::move(e.request_id);
        if constexpr (std::is_same_v<T, session_notify_event::SessionPromptStart>) {
          m.message_type = NotifyMessageType::SessionPromptStart;
          m.sub_type = "prompt_start";
        } else if constexpr (std::is_same_v<T, session_notify_event::SessionPromptEnd>) {
          m.message_type = NotifyMessageType::SessionPromptEnd;
          m.sub_type = std::string(acp::to_wire(e.stop_reason));
          m.data["reason"] = std::string(acp::to_log(e.stop_reason));
          m.data["description"] = std::string(stop_reason_description(e.stop_reason));
          if (e.error_message) m.data["error_message"] = std::move(*e.error_message);
        } else if constexpr (std::is_same_v<T, session_notify_event::SessionPromptError>) {
          // A prompt error shares the prompt end's message type; only the sub type "error" and the
          // code/message data set it apart.
          m.message_type = NotifyMessageType::SessionPromptEnd;
          m.sub_type = "error";
          m.data["code"] = e.error.code;
          m.data["message"] = std::move(e.error.message);
          if (e.error.data) m.data["data"] = std::move(*e.error.data);
        } else {
          session_update_message(m, std::move(e.update));
        }
      },
      event.as_variant());
  // Added after the visit because session_update_message replaces m.data outright; an unknown
  // update kind with a request id therefore ends as {"request_id":...}.
  if (request_id) m.data["request_id"] = std::move(*request_id);
  return m;
}

std::string write_json(const AgentSessionNotifyMessage& m) {
  std::string out;
  append_json(out, m);
  return out;
}

namespace {

template <class WriteData>
void append_envelope(std::string& out, std::string_view session_id, NotifyMessageType type,
                     std::string_view sub_type, SystemTime timestamp, WriteData&& write_data) {
  // Field order is fixed here: sessionId, messageType, subType, data, timestamp.
  out += "{\"sessionId\":";
  strict::append_quoted(out, session_id);
  out += ",\"messageType\":\"";
  out += to_wire(type);
  out += "\",\"subType\":";
  strict::append_quoted(out, sub_type);
  out += ",\"data\":";
  // The caller's writer emits data in place, so the whole record is built as text in one pass with
  // no surrounding JSON tree.
  write_data();
  out += ",\"timestamp\":\"";
  append_rfc3339_utc(out, timestamp);
  out += "\"}";
}

}  // namespace

void append_json(std::string& out, const AgentSessionNotifyMessage& m) {
  append_envelope(out, m.session_id, m.message_type, m.sub_type, m.timestamp,
                  [&] { strict::append_compact(out, m.data); });
}

void append_json(std::string& out, std::string_view session_id, NotifyMessageType type,
                 std::string_view sub_type, std::string_view data_json, SystemTime timestamp) {
  // `data_json` is appended as it stands, so it must already be one complete JSON value for the
  // record to be valid JSON.
  append_envelope(out, session_id, type, sub_type, timestamp, [&] { out += data_json; });
}

}  // namespace brelm::shared_types
