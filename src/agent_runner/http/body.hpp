#pragma once
// Readers of request bodies and query strings with the framework-style plain-text refusals.

#include <platform/outside_text.hpp>
#include <agent_runner/http/types.hpp>
#include <shared_types/strict_json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

// The requests' texts are the client's: formatted into a log line they are escaped.
struct ComputerAgentStopRequest {
  platform::OutsideText user_id;
  platform::OutsideText project_id;
  std::optional<platform::OutsideText> session_id;  // read, not used
};

struct ComputerAgentStatusRequest {
  platform::OutsideText user_id;
  platform::OutsideText project_id;
};

struct ComputerAgentCancelRequest {
  platform::OutsideText user_id;
  platform::OutsideText project_id;
  std::optional<platform::OutsideText> session_id;
};

inline constexpr const char* kNotJsonText = "Expected request with `Content-Type: application/json`";
inline constexpr const char* kBodyBufferText = "Failed to buffer the request body: ";

// "application/json" or any "application/<x>+json", parameters ignored.
bool is_json_content_type(const std::optional<std::string>& header);

// Content type test (415), 2 MiB limit (413), then parsing (400): the body ready for a reader.
std::expected<shared_types::strict::Value, HttpAnswer> json_body(const HttpRequest& request);

// A record reader's error as the refusal the framework sends: 400 for malformed JSON, else 422.
HttpAnswer json_refusal(const shared_types::strict::ReadError& error);

shared_types::strict::Result<ComputerAgentStopRequest> read_stop_request(const shared_types::strict::Value& v);
shared_types::strict::Result<ComputerAgentStatusRequest> read_status_request(const shared_types::strict::Value& v);

// Form-encoded query string; 400 "Failed to deserialize query string: {}" when it does not fit.
std::expected<ComputerAgentCancelRequest, HttpAnswer> read_cancel_query(std::string_view query);

}  // namespace brelm::agent_runner
