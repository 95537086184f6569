#pragma once
// The agent runner's OpenAPI 3.1 description of its own HTTP API.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace brelm::agent_runner {

using SchemaEntry = std::pair<std::string, nlohmann::json>;

struct ApiDoc {
  // The whole document; every call builds an equal one.
  static nlohmann::json openapi();
};

SchemaEntry computer_chat_request_schema();
SchemaEntry chat_response_schema();
SchemaEntry computer_agent_status_request_schema();
SchemaEntry computer_agent_status_response_schema();
SchemaEntry computer_agent_stop_request_schema();
SchemaEntry computer_agent_stop_response_schema();
SchemaEntry computer_agent_cancel_request_schema();
SchemaEntry computer_agent_cancel_response_schema();

// "HttpResult_<Data>" with the data record's schema copied into `data`.
SchemaEntry http_result_schema(const SchemaEntry& data);

}  // namespace brelm::agent_runner
