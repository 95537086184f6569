#pragma once
// The agent runner's response envelope {code, message, data, tid, success}.
#include <shared_types/strict_json.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brelm::shared_types {

inline constexpr std::string_view kSuccessCode = "0000";
inline constexpr std::string_view kSuccessMessage = "成功";

// The trace id of the current trace context as 32 lower-case hex digits. Nothing in this program
// keeps trace contexts, so it is always absent.
std::optional<std::string> current_trace_id();

// Data writers the envelope can carry: to_wire_json(const T&) -> nlohmann::ordered_json, found
// by argument-dependent lookup. Text (the failure routes' never-filled data) and JSON values are
// provided here.
inline nlohmann::ordered_json to_wire_json(const std::string& s) { return s; }
inline nlohmann::ordered_json to_wire_json(const nlohmann::ordered_json& j) { return j; }
inline nlohmann::ordered_json to_wire_json(const nlohmann::json& j) {
  return nlohmann::ordered_json(j);
}

template <class T>
struct HttpResult {
  std::string code;
  std::string message;
  std::optional<T> data;
  std::optional<std::string> tid;

  static HttpResult success(T d) {
    return HttpResult{std::string(kSuccessCode), std::string(kSuccessMessage), std::move(d),
                      current_trace_id()};
  }
  static HttpResult error(std::string c, std::string m) {
    return HttpResult{std::move(c), std::move(m), std::nullopt, current_trace_id()};
  }
  // Derived from the code alone, never stored.
  bool is_success() const { return code == kSuccessCode; }
};

// Compact JSON body, keys in the order code, message, data, tid, success.
template <class T>
std::string write_json(const HttpResult<T>& r) {
  std::string out = "{\"code\":";
  out += strict::quote(r.code);
  out += ",\"message\":";
  out += strict::quote(r.message);
  out += ",\"data\":";
  out += r.data ? strict::dump_compact(to_wire_json(*r.data)) : std::string("null");
  out += ",\"tid\":";
  out += r.tid ? strict::quote(*r.tid) : std::string("null");
  out += ",\"success\":";
  out += r.is_success() ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace brelm::shared_types
