#pragma once
// Server-sent events of the progress route: the wire form of a message, the end and heartbeat
// messages, and the event stream of one live subscription.

#include <agent_runner/http/types.hpp>
#include <agent_runner/session_cache.hpp>
#include <shared_types/agent_session_notify.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

// "event: <subType>\ndata: <message JSON>\n\n".
std::string sse_event_from_notify(const AgentSessionNotifyMessage& message);

// The single message of a session that has no running prompt.
AgentSessionNotifyMessage progress_end_message(std::string session_id, const shared_types::Clock& now = shared_types::system_now);
// The "ping" message; its data's timestamp is written with +00:00.
AgentSessionNotifyMessage heartbeat_message(std::string session_id, const shared_types::Clock& now = shared_types::system_now);

// An event stream that yields exactly one event.
std::shared_ptr<EventStream> single_event_stream(std::string event);

// A live subscription: the feed's messages (replayed ones first) merged with a heartbeat event every
// `period`, the first at once. It ends after the feed ends and what it held was sent, or on close().
std::shared_ptr<EventStream> live_progress_stream(boost::asio::any_io_executor ex, std::string session_id,
                                                  ProgressStream feed, std::chrono::milliseconds period);

}  // namespace brelm::agent_runner
