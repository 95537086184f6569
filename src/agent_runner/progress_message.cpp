/*
 * Builds each progress message's server-sent event once, into a shared immutable body, and later
 * reads its parts back by stored offsets instead of reparsing. Both constructors write "event: " +
 * subType + "\ndata: " + JSON + "\n\n" and record the subtype's length and where the JSON begins.
 * sub_type() and json() slice the frame with those numbers, and to_message() parses the JSON for
 * readers that need the structured message.
 */
#include <agent_runner/progress_message.hpp>

#include <nlohmann/json.hpp>

namespace brelm::agent_runner {

namespace {

constexpr std::string_view kEventPrefix = "event: ";
constexpr std::string_view kDataPrefix = "\ndata: ";
constexpr std::string_view kEventEnd = "\n\n";

}  // namespace

ProgressMessage::ProgressMessage(const shared_types::AgentSessionNotifyMessage& m) {
  auto body = std::make_shared<Body>();
  body->message_type = m.message_type;
  body->timestamp = m.timestamp;
  body->sub_type_size = m.sub_type.size();
  // Both prefixes are 7 characters, so a subtype "x" puts the JSON at byte 7 + 1 + 7 = 15.
  body->json_offset = kEventPrefix.size() + m.sub_type.size() + kDataPrefix.size();
  std::string& f = body->frame;
  f.reserve(body->json_offset + 256);
  f += kEventPrefix;
  f += m.sub_type;
  f += kDataPrefix;
  // The JSON is written straight into the frame, with no intermediate string.
  shared_types::append_json(f, m);
  f += kEventEnd;
  body_ = std::move(body);
}

ProgressMessage::ProgressMessage(const shared_types::RenderedSessionUpdate& u,
                                 shared_types::SystemTime timestamp) {
  auto body = std::make_shared<Body>();
  body->message_type = shared_types::NotifyMessageType::AgentSessionUpdate;
  body->timestamp = timestamp;
  body->sub_type_size = u.sub_type.size();
  body->json_offset = kEventPrefix.size() + u.sub_type.size() + kDataPrefix.size();
  std::string& f = body->frame;
  f.reserve(body->json_offset + u.session_id.size() + u.data_json.size() + 128);
  f += kEventPrefix;
  f += u.sub_type;
  f += kDataPrefix;
  shared_types::append_json(f, u.session_id, body->message_type, u.sub_type, u.data_json, timestamp);
  f += kEventEnd;
  body_ = std::move(body);
}

std::string_view ProgressMessage::sub_type() const {
  return frame().substr(kEventPrefix.size(), body_->sub_type_size);
}

std::string_view ProgressMessage::json() const {
  const auto f = frame();
  // Drops the offset and the trailing "\n\n": a 40-byte frame with offset 15 gives 40 - 15 - 2 =
  // 23 bytes of JSON.
  return f.substr(body_->json_offset, f.size() - body_->json_offset - kEventEnd.size());
}

shared_types::AgentSessionNotifyMessage ProgressMessage::to_message() const {
  // parse and at() throw if the JSON is malformed or lacks sessionId or data.
  const auto j = nlohmann::json::parse(json());
  shared_types::AgentSessionNotifyMessage m;
  m.session_id = j.at("sessionId").get<std::string>();
  m.message_type = body_->message_type;
  m.sub_type = std::string(sub_type());
  m.data = j.at("data");
  m.timestamp = body_->timestamp;
  return m;
}

std::string sse_event_from_notify(const shared_types::AgentSessionNotifyMessage& message) {
  // The frame is copied out because the temporary's body goes with it.
  return std::string(ProgressMessage(message).frame());
}

}  // namespace brelm::agent_runner
