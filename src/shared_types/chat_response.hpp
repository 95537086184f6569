#pragma once
// The data of the chat route's envelope, and the bare answer of the health route.
#include <shared_types/timestamp.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brelm::shared_types {

struct ChatResponse {
  std::string project_id;
  std::string session_id;
  std::optional<std::string> error;
  std::optional<std::string> request_id;
  std::optional<bool> need_fallback;
  std::optional<std::string> fallback_reason;
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

// project_id, session_id, error (null when absent), then request_id, need_fallback and
// fallback_reason only when present.
nlohmann::ordered_json to_wire_json(const ChatResponse& r);
std::string write_json(const ChatResponse& r);

struct HealthResponse {
  std::string status = "healthy";
  SystemTime timestamp{};
  std::string service = "agent-runner";
};

// {"status","timestamp","service"}, the timestamp in RFC 3339 UTC.
nlohmann::ordered_json to_wire_json(const HealthResponse& r);
std::string write_json(const HealthResponse& r);

}  // namespace brelm::shared_types
