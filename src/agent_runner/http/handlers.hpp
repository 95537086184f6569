#pragma once
// The handlers of the /computer routes and of /health.

#include <agent_runner/http/server_state.hpp>
#include <agent_runner/http/types.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace brelm::agent_runner {

using StatePtr = std::shared_ptr<const ApiServerState>;

boost::asio::awaitable<HandlerResult> handle_computer_chat(StatePtr state, HttpRequest request);
boost::asio::awaitable<HandlerResult> handle_computer_stop(StatePtr state, HttpRequest request);
boost::asio::awaitable<HandlerResult> handle_computer_status(StatePtr state, HttpRequest request);
boost::asio::awaitable<HandlerResult> handle_computer_cancel(StatePtr state, HttpRequest request);
boost::asio::awaitable<HandlerResult> handle_computer_progress(StatePtr state, HttpRequest request);
HttpAnswer health_check();
// 403 in the envelope's error form: a request from a web page that is not served from this machine.
HttpAnswer forbidden_origin_answer();

// 200 with "TOO_MANY_REQUESTS" in words: the runner already has `bound` chats in flight.
HttpAnswer chats_at_bound_answer(std::size_t bound);

// One safe path segment: not ".", "..", no '/', '\\' or control character of any kind (C0, DEL,
// C1, bidirectional), at most 128 bytes.
// `allow_empty` for the project id, which may be empty (the user's own directory).
bool is_safe_path_segment(std::string_view s, bool allow_empty);

}  // namespace brelm::agent_runner
