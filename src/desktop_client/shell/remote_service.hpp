#pragma once
// Calls of the remote agent service made for the page. The page never fetches the service itself
// (a page of our own scheme would depend on the service's CORS headers); it asks the program,
// which POSTs JSON with time limits and answers {status, statusText, body}, so that the page forms
// its own error texts from the status.
#include <platform/http_client.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace brelm::desktop_client::shell {

// The address of `path` on the service at `base_url`: the base without trailing "/" followed by
// the path. The base must be an absolute https address, or http on a loopback host; the path must
// begin with "/" and hold no query, fragment, blanks or control characters.
std::expected<std::string, std::string> remote_service_url(std::string_view base_url, std::string_view path);

struct RemoteCallLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::size_t max_bytes = 1024 * 1024;
};

// A failed call as the user reads it: the HTTP client's own wording (HttpFetchError::explained), a
// Chinese lead-in saying what failed (the service cannot be reached, its certificate, a time
// limit), then the library's own text.
std::string transport_failure_text(const platform::HttpFetchError& e);

// Arguments {baseUrl, path, body}: POSTs `body`, a JSON text, unchanged. Answers {status, statusText, body}
// for any HTTP status; a refused address or a transport failure (time limits included) is an error
// text. Blocking: run it off the window's thread.
std::expected<nlohmann::json, std::string> remote_service_call(const nlohmann::json& args,
                                                               const RemoteCallLimits& limits = {});

}  // namespace brelm::desktop_client::shell
