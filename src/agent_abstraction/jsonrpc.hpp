#pragma once
// JSON-RPC 2.0 over a pair of byte streams, one JSON message per line (the framing the Agent
// Client Protocol uses over a child's standard input and output).
//
// Our request ids and the peer's are separate spaces: a peer numbers its own requests from 0 as
// well, so a message is told apart by its "method" member (requests and notifications carry one,
// answers never do), not by its id. Answers may arrive in any order.
#include <shared_types/acp_types.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::agent_abstraction::jsonrpc {

using shared_types::acp::Json;  // one JSON value type for the protocol and its framing
using shared_types::acp::ProtocolError;
// The answer to one request: its result, or its error object.
using Outcome = std::expected<Json, ProtocolError>;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The longest line either side may send (the line end aside): a longer line from the peer ends the
// connection, and a longer message of ours is not sent (its request or notification fails).
inline constexpr std::size_t kMaxLineBytes = 64u * 1024u * 1024u;

// The bytes a string takes in a line we send, quotes and escapes included: '"', '\\' and the short
// escapes take two bytes, any other control six ("\u0001"), all else itself. What a text costs on
// the line is known before the line is built.
std::size_t json_string_bytes(std::string_view text);

// Deepest nesting of arrays and objects accepted from a peer. Real messages stay far below it; a
// deeper line is refused before it is parsed, so no recursive walk (copy, dump, comparison) of
// ours ever meets unbounded depth from a peer.
inline constexpr std::size_t kMaxNesting = 256;

// One decoded message.
struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Notification;
  Json id;             // Request, Response
  std::string method;  // Request, Notification
  Json params;         // Request, Notification; null when absent
  Outcome outcome;     // Response
};

// Why a line is not a JSON-RPC message; `message` says it in words.
struct DecodeError {
  enum class Kind {
    TooDeep,            // "nested deeper than {kMaxNesting} levels"
    NotJson,            // "not valid JSON"
    NotObject,          // "not a JSON object"
    MethodNotString,    // "\"method\" is not a string"
    BadParams,          // "\"params\" is neither an object nor an array"
    NoMethodNorId,      // "neither \"method\" nor \"id\""
    MalformedError,     // "malformed \"error\" member"
    NoResultNorError,   // "answer without \"result\" or \"error\""
  };
  Kind kind = Kind::NotJson;
  std::string message;
};

// Decodes one line (a line nested deeper than kMaxNesting is not a message).
std::expected<Message, DecodeError> decode(std::string_view line);

// Encoders; each returns one line without its line end.
std::string encode_request(std::int64_t id, std::string_view method, const Json& params);

// A request's params (an object or an array) as JSON text, encoded ahead of the send: the
// connection splices the id and method in front of it, the text itself is neither parsed nor
// copied, and the line sent is the one encode_request makes.
struct EncodedParams {
  std::string json;
};
EncodedParams encode_params(const Json& params);
std::string encode_notification(std::string_view method, const Json& params);
std::string encode_result(const Json& id, const Json& result);
std::string encode_error(const Json& id, const ProtocolError& error);

Json to_json(const ProtocolError& error);
// Debug form of an error for log lines and reply texts: {"code":..,"message":..,"data":..}.
std::string describe(const ProtocolError& error);
// JSON text that never throws on invalid UTF-8 (bad bytes become U+FFFD).
std::string dump_lossy(const Json& value);

// Handlers are tried in the order they were added; the first that takes a message wins.
// A notification handler returns false to pass the notification on; one that takes the
// notification may move its params away (a handler that passes it on must leave them).
using NotificationHandler =
    std::function<boost::asio::awaitable<bool>(const std::string& method, Json& params)>;
// A line handler sees each incoming line before it is decoded and returns true when it took the
// line whole; it runs at once, in arrival order (an exception is logged and the line counts as
// taken). It is the road of messages
// too frequent to afford a JSON tree; every line it leaves goes on to the handlers below.
using LineHandler = std::function<bool(std::string_view line)>;
// A request handler returns nullopt to pass the request on, else the answer to send.
using RequestHandler = std::function<boost::asio::awaitable<std::optional<Outcome>>(
    const std::string& method, const Json& params)>;

// One JSON-RPC peer. Thread-safe: requests, notifications and close() may come from any thread
// while run() drives the streams on a strand of its own.
//
// Incoming notifications and requests are handled one at a time in arrival order (session
// updates must reach the notifier in the order the agent sent them); a handler must therefore not
// wait for an answer from the peer.
class Connection {
  struct State;
  struct CallState;

 public:
  // A request in flight. Dropping it forgets the request: a late answer is then discarded.
  class Call {
   public:
    Call(Call&&) noexcept;
    Call& operator=(Call&&) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    // The answer. Cancellable; after a cancelled wait the answer can still be awaited.
    boost::asio::awaitable<Outcome> wait();
    // Forgets the request: a late answer is discarded, and a wait in progress ends with an error.
    void abandon();
    std::int64_t id() const { return id_; }

   private:
    friend class Connection;
    Call(std::weak_ptr<State> conn, std::shared_ptr<CallState> call, std::int64_t id);
    void forget();
    std::weak_ptr<State> conn_;
    std::shared_ptr<CallState> call_;
    std::int64_t id_ = -1;
  };

  // `incoming` is read (the peer's output), `outgoing` written (the peer's input). `name` names
  // the connection in log lines.
  Connection(boost::asio::any_io_executor ex, boost::asio::posix::stream_descriptor incoming,
             boost::asio::posix::stream_descriptor outgoing, std::string name);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes

  void add_notification_handler(NotificationHandler handler);  // before run()
  void add_request_handler(RequestHandler handler);             // before run()
  void add_line_handler(LineHandler handler);                   // before run()

  // Reads and writes until close(). Reading ends earlier at the end of the incoming stream; the
  // requests in flight then fail. Returns the read error text, if reading ended on one.
  boost::asio::awaitable<std::expected<void, std::string>> run();

  // Sends a request now; the answer is awaited through the Call.
  Call start_request(std::string_view method, Json params);
  // The same with params encoded ahead, so that a long request costs the caller's thread no
  // encoding (the line bound still holds, to the byte).
  Call start_request(std::string_view method, EncodedParams params);
  boost::asio::awaitable<Outcome> request(std::string_view method, Json params);
  // Queues the notification at the call, so lines go out in the order they were queued however
  // late the returned wait is awaited; the wait completes once the line is written (or failed to
  // be). A line is written whole or not at all: only close() ends a write begun.
  boost::asio::awaitable<std::expected<void, ProtocolError>> notify(std::string_view method, Json params);

  // False once the incoming stream has ended or the connection was closed: nothing more can be
  // answered.
  bool is_open() const;

  // Stops both directions: the outgoing stream is closed (the peer sees end of input), requests
  // in flight fail, later sends fail at once. Idempotent.
  void close();

 private:
  static boost::asio::awaitable<std::expected<void, ProtocolError>> wait_written(std::shared_ptr<CallState> written);

  std::shared_ptr<State> state_;
};

}  // namespace brelm::agent_abstraction::jsonrpc
