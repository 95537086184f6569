#pragma once
// The hot road of the progress relay: an agent's session/update line rendered straight into the
// progress message's data text, without building a JSON tree.
//
// The text is byte for byte what the tree road gives (parse the line, take the update apart as
// AgentSessionNotifyMessage::from_event does, write it with append_json): keys sorted at every
// depth, strings and numbers in the writer's form. Strings and numbers already in that form are
// copied as they stand; the rare others go through the JSON library one value at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::shared_types {

struct RenderedSessionUpdate {
  std::string session_id;
  std::string sub_type;
  std::string data_json;  // the message's "data", request id included
};

// nullopt unless `line` is valid JSON and a notification (no "id") of method "session/update"
// whose params hold a string "sessionId" and an object "update", nested no deeper than
// `max_nesting`, without repeated or escaped keys in what is read or written. Every other line
// takes the ordinary road, which also reports what is wrong with it.
std::optional<RenderedSessionUpdate> render_session_update_line(std::string_view line,
                                                                std::size_t max_nesting);

}  // namespace brelm::shared_types
