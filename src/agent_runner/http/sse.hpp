#pragma once
// Server-sent events of the progress route: the wire form of a message, the end and heartbeat
// messages, and the event stream of one live subscription.

#include <agent_runner/http/types.hpp>
#include <agent_runner/progress_message.hpp>
#include <agent_runner/session_cache.hpp>
#include <shared_types/agent_session_notify.hpp>


#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

// The single message of a session that has no running prompt.
shared_types::AgentSessionNotifyMessage progress_end_message(std::string session_id, const shared_types::Clock& now = shared_types::system_now);
// The "ping" message; its data's timestamp is written with +00:00.
shared_types::AgentSessionNotifyMessage heartbeat_message(std::string session_id, const shared_types::Clock& now = shared_types::system_now);

// The last event of a live stream that ends before its turn's end message: subType
// "stream_closed", a heartbeat to readers that know only the four message types, whose data says
// why ({"type":"stream_closed","reason":...,"message":...}). Reasons: those of StreamEndReason,
// "server_stopping" and "internal_error".
shared_types::AgentSessionNotifyMessage stream_closed_message(std::string session_id, std::string_view reason,
                                                const shared_types::Clock& now = shared_types::system_now);

// An event stream that yields exactly one event.
std::shared_ptr<EventStream> single_event_stream(std::string event);

// The buffered messages of a session without a running prompt, in order; the generic end message
// follows when the last of them is not an end.
std::shared_ptr<EventStream> replay_stream(std::string session_id, const std::vector<shared_types::AgentSessionNotifyMessage>& buffered);

// A live subscription: the feed's messages (replayed ones first) merged with a heartbeat event every
// `period`, the first at once. It ends after the feed ends and what it held was sent, or on close();
// unless the last message sent ended the turn, its last event is the stream_closed one.
// It runs on the executor of the writer that calls next().
std::shared_ptr<EventStream> live_progress_stream(std::string session_id, ProgressStream feed,
                                                  std::chrono::milliseconds period);

}  // namespace brelm::agent_runner
