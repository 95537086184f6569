#pragma once
// One progress message in its final wire form. It is serialised once, when it is pushed, into the
// server-sent event that every stream writes ("event: <subType>\ndata: <message JSON>\n\n"), and
// then shared, immutable and reference-counted, by the session's buffer and every stream that
// carries it: a copy is a reference count, never a second serialisation.
#include <shared_types/agent_session_notify.hpp>
#include <shared_types/session_update_render.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

class ProgressMessage {
 public:
  // Serialises `m` into its event.
  explicit ProgressMessage(const shared_types::AgentSessionNotifyMessage& m);
  // A session update rendered from the agent's line, stamped `timestamp`: the same event as the
  // message the tree road builds from that line.
  ProgressMessage(const shared_types::RenderedSessionUpdate& u, shared_types::SystemTime timestamp);

  // The whole event, as written on the wire.
  std::string_view frame() const { return body_->frame; }
  // Bytes of the event: what holding this message costs a buffer.
  std::size_t byte_size() const { return body_->frame.size(); }
  shared_types::NotifyMessageType message_type() const { return body_->message_type; }
  std::string_view sub_type() const;
  // The message's JSON, the event's data line.
  std::string_view json() const;
  // Keeps the event's bytes alive, for writers that hold on to frame() past this handle.
  std::shared_ptr<const void> owner() const { return body_; }

  // The message read back from its JSON. For tests and rare readers; the relay never needs it.
  shared_types::AgentSessionNotifyMessage to_message() const;

 private:
  struct Body {
    std::string frame;
    shared_types::NotifyMessageType message_type{};
    shared_types::SystemTime timestamp{};
    std::size_t sub_type_size = 0;
    std::size_t json_offset = 0;
  };
  std::shared_ptr<const Body> body_;
};

// "event: <subType>\ndata: <message JSON>\n\n".
std::string sse_event_from_notify(const shared_types::AgentSessionNotifyMessage& message);

}  // namespace brelm::agent_runner
