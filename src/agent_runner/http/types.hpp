#pragma once
// The HTTP layer's own request and answer values; Beast stays inside the server's .cpp files.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brelm::agent_runner {

// Body limit of every route, the fallback included.
inline constexpr std::size_t kRequestBodyLimit = 52'428'800;
// Limit of the JSON body reader of the chat, stop and status routes.
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

struct HttpRequest {
  std::string method;                       // "GET", "POST", ...
  std::string path;                         // target without the query, as sent
  std::string query;                        // raw query string, without '?'
  std::optional<std::string> content_type;  // the Content-Type header, when sent
  std::string body;
  std::map<std::string, std::string> params;  // path parameters, percent-decoded
};

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpAnswer empty_answer(unsigned status);
HttpAnswer text_answer(unsigned status, std::string text);  // "text/plain; charset=utf-8"
HttpAnswer json_answer(unsigned status, std::string json);  // "application/json"

// A server-sent-event body: each next() yields one complete event ("event: ...\ndata: ...\n\n"),
// nullopt once the stream has ended. The server ends it too when it stops or the caller goes away.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Called once when the response ends for any reason; stops the stream's own tasks.
  virtual void close() = 0;
};

using HandlerResult = std::variant<HttpAnswer, std::shared_ptr<EventStream>>;
using Handler = std::function<boost::asio::awaitable<HandlerResult>(HttpRequest)>;

}  // namespace brelm::agent_runner
