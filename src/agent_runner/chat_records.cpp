/*
 * Renders a chat receipt as one debug line: the three ids are quoted, the optional error and
 * request id are formatted as optionals, and the service type is named.
 */
#include <agent_runner/chat_records.hpp>

#include <shared_types/debug_form.hpp>

#include <fmt/format.h>

namespace brelm::agent_runner {

std::string to_debug_string(const ChatPromptResponse& r) {
  using shared_types::debug_quote;
  return fmt::format(
      "ChatPromptResponse {{ project_id: {}, session_id: {}, code: {}, error: {}, request_id: {}, service_type: {} }}",
      debug_quote(r.project_id), debug_quote(r.session_id), debug_quote(r.code), r.error, r.request_id,
      agent_abstraction::to_string(r.service_type));
}

}  // namespace brelm::agent_runner
