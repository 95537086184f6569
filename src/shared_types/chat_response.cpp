#include <shared_types/chat_response.hpp>
#include <shared_types/strict_json.hpp>

namespace brelm::shared_types {

nlohmann::ordered_json to_wire_json(const ChatResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project_id"] = r.project_id;
  j["session_id"] = r.session_id;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  if (r.request_id) j["request_id"] = *r.request_id;
  if (r.need_fallback) j["need_fallback"] = *r.need_fallback;
  if (r.fallback_reason) j["fallback_reason"] = *r.fallback_reason;
  return j;
}

std::string write_json(const ChatResponse& r) { return strict::dump_compact(to_wire_json(r)); }

nlohmann::ordered_json to_wire_json(const HealthResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = r.status;
  j["timestamp"] = format_rfc3339_utc(r.timestamp);
  j["service"] = r.service;
  return j;
}

std::string write_json(const HealthResponse& r) {
  // The text of to_wire_json(r), written directly: /health is asked for often, and the general
  // writer took most of the time of answering it.
  std::string out = "{\"status\":";
  strict::append_quoted(out, r.status);
  out += ",\"timestamp\":\"";
  append_rfc3339_utc(out, r.timestamp);
  out += "\",\"service\":";
  strict::append_quoted(out, r.service);
  out += '}';
  return out;
}

}  // namespace brelm::shared_types
