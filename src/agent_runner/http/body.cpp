/*
 * Turns raw request input into typed requests or ready refusals. json_body gates a body by content
 * type, then size, then syntax, and json_refusal maps a reader's error to a status. The stop and
 * status readers describe their fields as specs whose readers write straight into the record being
 * built. read_cancel_query parses a form-encoded query by hand and answers 400 on a duplicate or
 * missing field.
 */
#include <agent_runner/http/body.hpp>

#include <agent_runner/http/router.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace brelm::agent_runner {
namespace strict = shared_types::strict;
namespace {

// The spec's reader writes the read string through `out`, so the pointed-to member must outlive
// the read_record call that uses the spec; a failed read returns its error before `out` is
// touched.
strict::FieldSpec string_field(std::string_view name, platform::OutsideText* out) {
  return strict::FieldSpec{name, true, [out](const strict::Value& v, const strict::Path& at) -> std::optional<strict::ReadError> {
                             auto r = strict::read_string(v, at);
                             if (!r) return r.error();
                             *out = std::move(*r);
                             return std::nullopt;
                           }};
}

// Same as string_field but built with false as the spec's second argument and read_optional around
// read_string, so the member receives an optional.
strict::FieldSpec optional_string_field(std::string_view name, std::optional<platform::OutsideText>* out) {
  return strict::FieldSpec{name, false, [out](const strict::Value& v, const strict::Path& at) -> std::optional<strict::ReadError> {
                             auto r = strict::read_optional(v, at, strict::read_string);
                             if (!r) return r.error();
                             *out = std::move(*r);
                             return std::nullopt;
                           }};
}

}  // namespace

// Example: "Application/LD+JSON; charset=utf-8" is cut at the semicolon, trimmed and lowered to
// "application/ld+json", whose subtype "ld+json" passes the suffix test. A missing header is never
// JSON.
bool is_json_content_type(const std::optional<std::string>& header) {
  if (!header) return false;
  std::string_view value = *header;
  // A header value is surrounded by blanks only (space, tab).
  auto mime = platform::ascii_lower(platform::trim(value.substr(0, value.find(';')), " \t"));
  if (!mime.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(mime).substr(12);
  // The size test needs at least one character before "+json": "application/+json" has a subtype
  // of size 5 and is refused.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The checks run in a fixed order, so a non-JSON body over the limit gets 415, not 413, and an
// oversized body is never parsed.
std::expected<strict::Value, HttpAnswer> json_body(const HttpRequest& request) {
  if (!is_json_content_type(request.content_type)) {
    return std::unexpected(text_answer(415, kNotJsonText));
  }
  if (request.body.size() > kJsonBodyLimit) {
    return std::unexpected(text_answer(413, std::string(kBodyBufferText) + "length limit exceeded"));
  }
  auto parsed = strict::parse(request.body);
  if (!parsed) return std::unexpected(json_refusal(parsed.error()));
  return std::move(*parsed);
}

HttpAnswer json_refusal(const strict::ReadError& error) {
  // The parser's text may quote the offending bytes, which need not be UTF-8.
  const std::string why = platform::decode_utf8_lossy(error.describe());
  if (error.is_syntax()) return text_answer(400, "Failed to parse the request body as JSON: " + why);
  return text_answer(422, "Failed to deserialize the JSON body into the target type: " + why);
}

strict::Result<ComputerAgentStopRequest> read_stop_request(const strict::Value& v) {
  ComputerAgentStopRequest r;
  // Each spec's reader fills a member of `r`, so `r` is declared before `fields` and lives through
  // read_record; on error the partly filled `r` is discarded.
  const std::array fields{string_field("user_id", &r.user_id), string_field("project_id", &r.project_id),
                          optional_string_field("session_id", &r.session_id)};
  strict::RecordSpec spec{"ComputerAgentStopRequest", fields, 2};
  if (auto err = strict::read_record(v, strict::Path(), spec)) return std::unexpected(std::move(*err));
  return r;
}

strict::Result<ComputerAgentStatusRequest> read_status_request(const strict::Value& v) {
  ComputerAgentStatusRequest r;
  const std::array fields{string_field("user_id", &r.user_id), string_field("project_id", &r.project_id)};
  strict::RecordSpec spec{"ComputerAgentStatusRequest", fields, 2};
  if (auto err = strict::read_record(v, strict::Path(), spec)) return std::unexpected(std::move(*err));
  return r;
}

// Example: "user_id=u1&&project_id=p1&x=9" skips the empty pair and the unknown key, yielding user
// u1, project p1 and no session id.
std::expected<ComputerAgentCancelRequest, HttpAnswer> read_cancel_query(std::string_view query) {
  auto refuse = [](const std::string& why) {
    return std::unexpected(text_answer(400, "Failed to deserialize query string: " + why));
  };
  std::optional<std::string> user_id, project_id, session_id;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    // A pair without '=' counts as the key with an empty value; empty values are not refused here,
    // only absent keys.
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    std::optional<std::string>* slot = nullptr;
    if (key == "user_id") slot = &user_id;
    else if (key == "project_id") slot = &project_id;
    else if (key == "session_id") slot = &session_id;
    else continue;
    // A repeated known key is refused even when both values match; repeats of unknown keys are
    // ignored.
    if (slot->has_value()) return refuse(fmt::format("duplicate field `{}`", key));
    *slot = std::move(value);
  }
  if (!user_id) return refuse("missing field `user_id`");
  if (!project_id) return refuse("missing field `project_id`");
  return ComputerAgentCancelRequest{std::move(*user_id), std::move(*project_id), std::move(session_id)};
}

}  // namespace brelm::agent_runner
