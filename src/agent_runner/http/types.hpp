#pragma once
// The HTTP layer's own request and answer values; Beast stays inside the server's .cpp files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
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

// Whether a route's requests count as chats in flight: a bound of their own, apart from the
// connections, while their handler runs.
enum class InFlight {
  Connection,  // counted with the connections
  Chat,        // counted as a chat in flight, not as a connection
};

// How a route takes its body; the server applies it while reading, before the handler runs.
enum class BodyRule {
  Discarded,  // not read by the handler: drained up to kRequestBodyLimit, never buffered
  Json,       // JSON content type required (415), buffered up to kJsonBodyLimit (413)
};

// Time and size bounds of the server's connections.
struct HttpLimits {
  // A request's head must arrive in full within this time, counted from when the connection
  // waits for it (so it also bounds an idle keep-alive connection).
  std::chrono::milliseconds header_timeout{30'000};
  // A body read or an answer write that makes no progress for this long ends the connection.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request's whole body must arrive within this time, counted from the end of its head: a
  // client that sends a byte now and then does not hold its connection for ever.
  std::chrono::milliseconds body_timeout{120'000};
  // Connections beyond this wait in the listen backlog until one closes; at the bound, those
  // waiting for a request's head or body make room. A connection whose chat is in flight does
  // not count here, and one whose client has gone is closed at once.
  std::size_t max_connections = 512;
  // Chats whose handler runs (their agent starting, their attachments loading); one more is
  // answered at once, in words, and its connection closed.
  std::size_t max_chats_in_flight = 128;
  std::size_t header_limit = 16 * 1024;
  // After an early refusal the rest of the request is read and dropped for at most this long, so
  // the client sees the answer instead of a reset.
  std::chrono::milliseconds linger{2'000};
  // At the server's stop, what a connection still writes (an answer, a stream's last events) gets
  // at most this long; then the connection closes, whatever its reader does. Short: a reader that
  // reads takes a stream's closing event at once, and one that does not must not hold the stop.
  std::chrono::milliseconds stop_grace{250};
};

struct HttpRequest {
  std::string method;                       // "GET", "POST", ...
  std::string path;                         // target without the query, as sent
  std::string query;                        // raw query string, without '?'
  std::optional<std::string> content_type;  // the Content-Type header, when sent
  std::optional<std::string> origin;        // the Origin header, when sent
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

// Complete events to be written as one chunk of a server-sent-event body. The bytes are not
// copied: each piece points into storage that its owner keeps alive until the chunk is written.
class EventChunk {
 public:
  EventChunk() = default;
  // A chunk that owns its one text.
  explicit EventChunk(std::string text);

  void append(std::shared_ptr<const void> owner, std::string_view bytes);
  const std::vector<boost::asio::const_buffer>& buffers() const { return buffers_; }
  std::size_t size() const;
  bool empty() const { return buffers_.empty(); }
  // The chunk's bytes in one string (tests, logs).
  std::string text() const;

 private:
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<std::shared_ptr<const void>> owners_;
};

// A server-sent-event body: each next() yields one or more complete events ("event: ...\ndata:
// ...\n\n"), nullopt once the stream has ended. The server ends it too when it stops or the caller
// goes away.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual boost::asio::awaitable<std::optional<EventChunk>> next() = 0;
  // Called once when the response ends for any reason; stops the stream's own tasks.
  virtual void close() = 0;
  // The writer cannot go on (its reader stopped taking what is written): the next event is the
  // last, one that says `reason` where the stream has such an event, and the stream ends.
  virtual void cut(std::string_view reason) = 0;
};

using HandlerResult = std::variant<HttpAnswer, std::shared_ptr<EventStream>>;
using Handler = std::function<boost::asio::awaitable<HandlerResult>(HttpRequest)>;

}  // namespace brelm::agent_runner
