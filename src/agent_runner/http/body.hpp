#pragma once
// Readers of request bodies and query strings with the framework-style plain-text refusals.

#include <agent_runner/http/types.hpp>
#include <shared_types/strict_json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

struct ComputerAgentStopRequest {
  std::string user_id;
  std::string project_id;
  std::optional<std::string> session_id;  // read, not used
};

struct ComputerAgentStatusRequest {
  std::string user_id;
  std::string project_id;
};

struct ComputerAgentCancelRequest {
  std::string user_id;
  std::string project_id;
  std::optional<std::string> session_id;
};

// Content type test (415), 2 MiB limit (413), then parsing (400): the body ready for a reader.
std::expected<shared_types::strict::Value, HttpAnswer> json_body(const HttpRequest& request);

// A record reader's error as the refusal the framework sends: 400 for malformed JSON, else 422.
HttpAnswer json_refusal(const shared_types::strict::ReadError& error);

shared_types::strict::Result<ComputerAgentStopRequest> read_stop_request(const shared_types::strict::Value& v);
shared_types::strict::Result<ComputerAgentStatusRequest> read_status_request(const shared_types::strict::Value& v);

// Form-encoded query string; 400 "Failed to deserialize query string: {}" when it does not fit.
std::expected<ComputerAgentCancelRequest, HttpAnswer> read_cancel_query(std::string_view query);

}  // namespace brelm::agent_runner
