#include <agent_runner/http/server_core.hpp>

#include <agent_runner/http/body.hpp>

#include <platform/oneshot.hpp>
#include <platform/task_owner.hpp>
#include <platform/text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/range/iterator_range.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <expected>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace brelm::agent_runner {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// What a lingering close reads and drops at most.
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kFirstAcceptBackoff{10};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1'000};

bool is_http_error(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

// The refusal of a request whose head could not be read; none when the peer simply went away.
std::optional<HttpAnswer> header_refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return text_answer(431, "Request header fields too large");
  if (!is_http_error(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return text_answer(400, "Bad request: " + ec.message());
}

// Only "chunked" is understood as a transfer coding, and only once: any other coding (or chunked
// not last) leaves the body's length unknown, so the request is refused and the connection
// closed rather than its body read as the next request.
std::optional<HttpAnswer> transfer_coding_refusal(const http::request_header<>& head) {
  bool any = false;
  int chunked = 0;
  for (const auto& field : boost::make_iterator_range(head.equal_range(http::field::transfer_encoding))) {
    any = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto coding = platform::ascii_lower(platform::trim(list.substr(0, comma), " \t"));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (coding != "chunked") return text_answer(501, "Transfer coding not supported: " + platform::decode_utf8_lossy(coding));
      ++chunked;
    }
  }
  if (!any) return std::nullopt;
  if (chunked != 1) return text_answer(400, "Bad request: invalid Transfer-Encoding");
  return std::nullopt;
}

// RFC 9112: a field line folded onto the next (obs-fold), a second Host and a second Origin are
// refused, so that no peer on the way reads the head otherwise than this server (nor judges an
// Origin other than the one checked here). `raw` is the head as it arrived.
std::optional<HttpAnswer> framing_refusal(std::string_view raw, const http::request_header<>& head) {
  for (auto at = raw.find("\r\n"); at != std::string_view::npos; at = raw.find("\r\n", at + 2)) {
    if (at + 2 >= raw.size() || raw.substr(at + 2, 2) == "\r\n") break;  // the head's end
    if (raw[at + 2] == ' ' || raw[at + 2] == '\t') return text_answer(400, "Bad request: obsolete line folding");
  }
  const auto hosts = head.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return text_answer(400, "Bad request: more than one Host");
  const auto origins = head.equal_range(http::field::origin);
  if (std::distance(origins.first, origins.second) > 1) return text_answer(400, "Bad request: more than one Origin");
  return std::nullopt;
}

// The refusal of a body that could not be read; none when the peer simply went away.
std::optional<HttpAnswer> body_refusal(const beast::error_code& ec, BodyRule rule) {
  if (ec == http::error::body_limit) {
    return rule == BodyRule::Json ? text_answer(413, std::string(kBodyBufferText) + "length limit exceeded")
                                  : text_answer(413, "length limit exceeded");
  }
  if (!is_http_error(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return text_answer(400, kBodyBufferText + ec.message());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket)
      : stream_(std::move(socket)), head_timer_(stream_.get_executor()), stop_timer_(stream_.get_executor()) {
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    at_once_ = !ec;
  }

  beast::tcp_stream& stream() { return stream_; }
  // Reads and writes on the socket itself never wait: one that would fails, and is left to an
  // asynchronous one.
  bool at_once() const { return at_once_; }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // All below run on the connection's strand.
  void set_idle(bool idle) { idle_ = idle; }
  void set_reading_body(bool reading) { reading_body_ = reading; }
  void set_serving(bool serving) { serving_ = serving; }
  void set_stream(std::shared_ptr<EventStream> s) { stream_body_ = std::move(s); }
  bool stopping() const { return stopping_; }
  // Writes end by this time: the server's stop and its grace (none before the stop).
  std::chrono::steady_clock::time_point write_deadline() const { return stop_deadline_; }

  // Closes the connection when it still waits for a request's head or body; false once the
  // request is being served.
  bool close_if_waiting() {
    if (!idle_ && !reading_body_) return false;
    close_socket();
    return true;
  }

  // The server stops. A connection that waits for its client (a request's head or body) closes at
  // once; a handler that runs is let finish; what is written (an answer, a stream's closing events)
  // gets at most `grace`, then the connection closes whatever its reader does.
  void on_server_stop(std::chrono::milliseconds grace) {
    if (stopping_) return;
    stopping_ = true;
    if (stream_body_) stream_body_->close();
    if (idle_ || reading_body_) {
      close_socket();
      return;
    }
    stop_deadline_ = std::chrono::steady_clock::now() + grace;
    stop_timer_.expires_at(stop_deadline_);
    stop_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // closed before
      if (auto self = weak.lock(); self && !self->serving_) self->close_socket();
    });
  }

  void close_socket() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    head_timer_.cancel();
    stop_timer_.cancel();
  }

  // The next request's head must have arrived by `deadline`, or the connection is closed. A
  // timer looks at the deadline when it fires, rather than one armed and cancelled around every
  // read (which cost more than serving a small request): on a keep-alive connection each request
  // only moves the deadline on.
  void head_due(std::chrono::steady_clock::time_point deadline) {
    head_deadline_ = deadline;
    if (!head_timer_armed_) arm_head_timer();
  }
  void head_arrived() { head_deadline_ = std::chrono::steady_clock::time_point::max(); }

 private:
  void arm_head_timer() {
    head_timer_armed_ = true;
    head_timer_.expires_at(head_deadline_);
    head_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (auto self = weak.lock()) self->on_head_timer(ec);
    });
  }

  void on_head_timer(const beast::error_code& ec) {
    head_timer_armed_ = false;
    if (ec == asio::error::operation_aborted) return;  // closed
    if (head_deadline_ == std::chrono::steady_clock::time_point::max()) return;  // no head awaited
    if (head_deadline_ > std::chrono::steady_clock::now()) {
      arm_head_timer();
      return;
    }
    close_socket();  // the head is late: its read ends with an error
  }

  beast::tcp_stream stream_;
  asio::steady_timer head_timer_;
  asio::steady_timer stop_timer_;  // the end of the stop's grace
  std::chrono::steady_clock::time_point head_deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point stop_deadline_ = std::chrono::steady_clock::time_point::max();
  bool head_timer_armed_ = false;
  bool at_once_ = false;
  bool idle_ = true;
  bool reading_body_ = false;
  bool serving_ = false;  // a handler runs
  bool stopping_ = false;
  std::shared_ptr<EventStream> stream_body_;
};

http::response<http::string_body> to_response(const HttpAnswer& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

class ServerCoreImpl final : public HttpServerCore, public std::enable_shared_from_this<ServerCoreImpl> {
 public:
  ServerCoreImpl(asio::any_io_executor ex, Router router, ServerOptions options)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        acceptor_(strand_),
        drain_timer_(strand_),
        wait_timer_(strand_),
        router_(std::move(router)),
        options_(std::move(options)) {}

  std::expected<void, std::string> listen(const std::string& bind_address, std::uint16_t port) {
    beast::error_code ec;
    auto address = asio::ip::make_address(bind_address, ec);
    if (ec) return std::unexpected(ec.message());
    tcp::endpoint ep{address, port};
    acceptor_.open(ep.protocol(), ec);
    if (ec) return std::unexpected(ec.message());
    // A stop and start on the same port must rebind at once.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return std::unexpected(ec.message());
    acceptor_.bind(ep, ec);
    if (ec) return std::unexpected(ec.message());
    acceptor_.listen(128, ec);
    if (ec) return std::unexpected(ec.message());
    // The connections queued after an accepted one are taken at once, without waiting.
    acceptor_.non_blocking(true, ec);
    if (ec) return std::unexpected(ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  std::uint16_t port() const override { return port_; }

  asio::awaitable<void> run() override {
    // The acceptor and the drain timer belong to the strand; the loop runs there.
    co_await asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::use_awaitable);
  }

  void stop() override { request_stop(); }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerCoreImpl> self) { co_await self->accept_connections(); }

  asio::awaitable<void> accept_connections() {
    auto backoff = kFirstAcceptBackoff;
    for (;;) {
      if (stopped_.load()) break;
      if (at_bound()) {
        // Nothing is accepted at the bound until a client waits in the backlog; then connections
        // that wait for their client make room: those waiting for a head, the longest idle first,
        // then those reading a body, the longest reading first. A crowd of silent or trickling
        // clients thus never keeps a new request (a health probe) waiting until their time runs out.
        auto [wec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_nothrow);
        if (stopped_.load()) break;
        if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) break;
        std::shared_ptr<Connection> victim;
        bool full = false;
        {
          std::lock_guard lock(mutex_);
          full = slot_waiting_ = counted() >= options_.limits.max_connections;
          if (full && !closing_one_) {
            victim = choose_waiting(Waiting::Head);
            if (!victim) victim = choose_waiting(Waiting::Body);
            if (victim) closing_one_ = true;
          }
        }
        if (!full) continue;
        if (victim) {
          SPDLOG_DEBUG("connection bound reached: closing the connection that waited longest for its client");
          auto self = shared_from_this();
          asio::post(victim->executor(), [self, victim] {
            if (!victim->close_if_waiting()) self->idle_close_refused();
          });
        }
        // Woken when a connection ends or falls idle, an idle close was refused, or the server
        // stops.
        wait_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await wait_timer_.async_wait(use_nothrow);
        continue;
      }
      auto conn_strand = asio::make_strand(ex_);
      auto [ec, socket] = co_await acceptor_.async_accept(conn_strand, use_nothrow);
      if (stopped_.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        // Out of file handles and the like: the pending connection stays queued, so wait before
        // trying again instead of spinning on the same error.
        SPDLOG_WARN("accept failed: {}", ec.message());
        wait_timer_.expires_after(backoff);
        co_await wait_timer_.async_wait(use_nothrow);
        backoff = std::min(backoff * 2, kMaxAcceptBackoff);
        continue;
      }
      backoff = kFirstAcceptBackoff;
      take_connection(std::move(socket), conn_strand);
      // Those queued behind it are taken now, in one go: one accept per turn of the io loop would
      // leave the last of a burst (a health probe behind a hundred chats) waiting a hundred turns,
      // each as long as all the other work queued meanwhile. A failure is left to the next
      // asynchronous accept, which backs off.
      while (!stopped_.load() && !at_bound()) {
        auto next_strand = asio::make_strand(ex_);
        beast::error_code nec;
        auto next = acceptor_.accept(next_strand, nec);
        if (nec) break;
        take_connection(std::move(next), next_strand);
      }
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    // Wait for the last connection.
    {
      std::unique_lock lock(mutex_);
      if (connections_.empty()) co_return;
      drain_waiting_ = true;
    }
    drain_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await drain_timer_.async_wait(use_nothrow);
  }

  void take_connection(tcp::socket socket, const asio::strand<asio::any_io_executor>& conn_strand) {
    // Answers and event frames are written whole; waiting for the peer's ACK to batch them
    // (Nagle) only delays the last frame of a burst.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    std::size_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
      connections_.emplace(id, Entry{conn, Waiting::Head, std::chrono::steady_clock::now()});
    }
    connection_tasks_.spawn_on(conn_strand, serve(conn, id));
  }

  void request_stop() {
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->wait_timer_.cancel();
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : connections_) {
        if (auto c = entry.conn.lock()) open.push_back(std::move(c));
      }
    }
    const auto grace = options_.limits.stop_grace;
    for (auto& c : open) asio::post(c->executor(), [c, grace] { c->on_server_stop(grace); });
  }

 private:
  enum class Waiting { Head, Body, No };
  struct Entry {
    std::weak_ptr<Connection> conn;
    Waiting waiting = Waiting::Head;  // what the connection waits for from its client
    std::chrono::steady_clock::time_point since;  // since when
    bool chat = false;  // its chat is in flight: counted with the chats, not here
  };

  // Under the mutex: the connections that count towards the bound.
  std::size_t counted() const { return connections_.size() - chat_connections_; }

  // A chat in flight, counted apart from the connections until it is dropped.
  class ChatSlot {
   public:
    explicit ChatSlot(std::shared_ptr<ServerCoreImpl> server) : server_(std::move(server)) {}
    ChatSlot(ChatSlot&&) = default;
    ChatSlot& operator=(ChatSlot&&) = default;
    ~ChatSlot() {
      if (server_) server_->chats_.fetch_sub(1);
    }

   private:
    std::shared_ptr<ServerCoreImpl> server_;
  };

  std::optional<ChatSlot> take_chat_slot() {
    auto n = chats_.load();
    do {
      if (n >= options_.limits.max_chats_in_flight) return std::nullopt;
    } while (!chats_.compare_exchange_weak(n, n + 1));
    return ChatSlot(shared_from_this());
  }

  // While its chat is in flight a connection is not counted with the connections: chats that
  // wait for their agents never keep a new request (a health probe) out.
  void set_chat(std::size_t id, bool chat) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.chat == chat) return;
    it->second.chat = chat;
    chat ? ++chat_connections_ : --chat_connections_;
    if (chat && slot_waiting_) {
      auto self = shared_from_this();
      asio::post(strand_, [self] { self->wait_timer_.cancel(); });
    }
  }

  // Runs a chat's handler as a task of its own while the connection watches its client: a client
  // whose connection was reset (or fails otherwise) has its socket closed at once, and the chat
  // goes on to its end, its answer dropped. An end of stream is no such sign: a client that shut
  // down its sending side after its request (`nc -N`) still reads the answer, which is written
  // as to any other; a client that closed altogether learns of it when that write fails.
  asio::awaitable<HandlerResult> run_chat(Connection& conn, Handler handler, HttpRequest request) {
    if (connection_tasks_.is_closed()) co_return co_await handler(std::move(request));
    auto [tx, rx] = platform::make_oneshot<HandlerResult>();
    (void)connection_tasks_.spawn([](std::shared_ptr<ServerCoreImpl> keep, Handler h, HttpRequest r,
                               platform::OneshotSender<HandlerResult> out) -> asio::awaitable<void> {
      out.send(co_await h(std::move(r)));
      (void)keep;
    }(shared_from_this(), std::move(handler), std::move(request), std::move(tx)));
    // The watch never ends by itself, so no answer is taken and then dropped.
    auto done = std::get<0>(co_await (rx.recv() || watch_client(conn)));
    if (done) co_return std::move(*done);
    co_return empty_answer(500);
  }

  // Watches the client until cancelled, taking nothing from its socket: what the client sends
  // meanwhile (its next request) is read after the answer. Only a socket that never blocks is
  // looked at, so that a look never holds the thread.
  static asio::awaitable<void> watch_client(Connection& conn) {
    auto& socket = conn.stream().socket();
    while (conn.at_once()) {
      char byte = 0;
      beast::error_code ec;
      socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      if (ec == asio::error::would_block) {
        std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
        if (ec == asio::error::operation_aborted) co_return;  // the answer came
        continue;
      }
      // Bytes (its next request) or an end of stream (a half-close): the client waits for the answer.
      if (ec && ec != asio::error::eof) {
        SPDLOG_DEBUG("chat connection: the client has gone ({}); the chat goes on", ec.message());
        conn.close_socket();
      }
      break;
    }
    asio::steady_timer until_cancelled(conn.executor(), asio::steady_timer::time_point::max());
    co_await until_cancelled.async_wait(use_nothrow);
  }

  // Under the mutex: the connection that has waited longest for `what`, or none.
  std::shared_ptr<Connection> choose_waiting(Waiting what) {
    std::shared_ptr<Connection> victim;
    std::chrono::steady_clock::time_point since;
    for (auto& [id, entry] : connections_) {
      if (entry.waiting != what || (victim && entry.since >= since)) continue;
      if (auto c = entry.conn.lock()) {
        victim = std::move(c);
        since = entry.since;
      }
    }
    return victim;
  }

  bool at_bound() {
    std::lock_guard lock(mutex_);
    const bool full = counted() >= options_.limits.max_connections;
    if (!full) slot_waiting_ = false;
    return full;
  }

  // Runs on the connection's strand.
  void set_idle(Connection& conn, std::size_t id, bool idle) {
    conn.set_idle(idle);
    set_waiting(id, idle ? Waiting::Head : Waiting::No);
  }

  void set_reading_body(Connection& conn, std::size_t id, bool reading) {
    conn.set_reading_body(reading);
    set_waiting(id, reading ? Waiting::Body : Waiting::No);
  }

  void set_waiting(std::size_t id, Waiting waiting) {
    std::lock_guard lock(mutex_);
    if (auto it = connections_.find(id); it != connections_.end()) {
      it->second.waiting = waiting;
      if (waiting != Waiting::No) it->second.since = std::chrono::steady_clock::now();
    }
    if (waiting != Waiting::No && slot_waiting_ && !closing_one_) {
      auto self = shared_from_this();
      asio::post(strand_, [self] { self->wait_timer_.cancel(); });
    }
  }

  // The chosen connection had begun a request: the accept loop chooses again.
  void idle_close_refused() {
    std::lock_guard lock(mutex_);
    closing_one_ = false;
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->wait_timer_.cancel(); });
  }

  void connection_ended(std::size_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = connections_.find(id); it != connections_.end() && it->second.chat) --chat_connections_;
    connections_.erase(id);
    closing_one_ = false;
    if (connections_.empty() && drain_waiting_) {
      auto self = shared_from_this();
      asio::post(strand_, [self] { self->drain_timer_.cancel(); });
    }
    if (slot_waiting_) {
      auto self = shared_from_this();
      asio::post(strand_, [self] { self->wait_timer_.cancel(); });
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::size_t id) {
    auto self = shared_from_this();
    try {
      if (stopped_.load()) conn->on_server_stop(options_.limits.stop_grace);
      co_await serve_requests(*conn, id);
    } catch (const std::exception& e) {
      SPDLOG_DEBUG("connection ended: {}", e.what());
    }
    conn->set_stream(nullptr);
    conn->close_socket();
    connection_ended(id);
  }

  // When a write waiting for its reader gives up: after the idle limit, or sooner at the server's
  // stop.
  std::chrono::steady_clock::time_point write_until(const Connection& conn) const {
    return std::min(std::chrono::steady_clock::now() + options_.limits.idle_timeout, conn.write_deadline());
  }

  asio::awaitable<void> write_answer(Connection& conn, const HttpAnswer& answer, unsigned version, bool keep_alive,
                                     bool& ok) {
    auto res = to_response(answer, version, keep_alive);
    http::response_serializer<http::string_body> sr{res};
    // An answer that fits the socket's buffer is written at once, without arming the idle timer
    // (which costs more than the write itself); the rest waits for the peer under the limit.
    if (conn.at_once()) {
      beast::error_code ec;
      http::write(conn.stream().socket(), sr, ec);
      if (sr.is_done() || (ec && ec != asio::error::would_block)) {
        ok = !ec;
        co_return;
      }
    }
    conn.stream().expires_at(write_until(conn));
    auto [wec, n] = co_await http::async_write(conn.stream(), sr, use_nothrow);
    ok = !wec;
  }

  // Answers and ends the connection. What the client still sends is read and dropped for a while,
  // so that closing with unread data does not reset the connection before the answer is read.
  asio::awaitable<void> refuse(Connection& conn, const HttpAnswer& answer, unsigned version) {
    bool ok = true;
    co_await write_answer(conn, answer, version, false, ok);
    if (!ok) co_return;
    beast::error_code ec;
    conn.stream().socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream().expires_after(options_.limits.linger);
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await conn.stream().async_read_some(asio::buffer(scratch), use_nothrow);
      if (rec) break;
      dropped += n;
    }
  }

  // Each read of a body waits at most the idle limit, and the whole body at most the body limit.
  void expire_body_read(Connection& conn, std::chrono::steady_clock::time_point body_due) {
    conn.stream().expires_at(std::min(std::chrono::steady_clock::now() + options_.limits.idle_timeout, body_due));
  }

  // Reads the rest of the body.
  template <class Parser>
  asio::awaitable<beast::error_code> read_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                               std::chrono::steady_clock::time_point body_due) {
    if (auto ec = parse_buffered(buffer, parser, false)) co_return ec;  // what came with the head
    while (!parser.is_done()) {
      expire_body_read(conn, body_due);
      auto [ec, n] = co_await http::async_read_some(conn.stream(), buffer, parser, use_nothrow);
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }

  // Reads and drops a body that no handler reads.
  asio::awaitable<beast::error_code> drop_body(Connection& conn, beast::flat_buffer& buffer,
                                               http::request_parser<http::buffer_body>& parser,
                                               std::chrono::steady_clock::time_point body_due) {
    std::array<char, 16384> scratch;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      expire_body_read(conn, body_due);
      auto [ec, n] = co_await http::async_read_some(conn.stream(), buffer, parser, use_nothrow);
      if (ec && ec != http::error::need_buffer) co_return ec;
    }
    co_return beast::error_code{};
  }

  // Reads what the client sent into `buffer`; with `at_once`, bytes that are already there are
  // taken without waiting on the reactor.
  static asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(Connection& conn,
                                                                              beast::flat_buffer& buffer,
                                                                              bool at_once) {
    constexpr std::size_t kReadBytes = 16 * 1024;
    if (at_once && conn.at_once()) {
      beast::error_code ec;
      const std::size_t n = conn.stream().socket().read_some(buffer.prepare(kReadBytes), ec);
      if (ec != asio::error::would_block) co_return std::tuple{ec, n};
    }
    co_return co_await conn.stream().async_read_some(buffer.prepare(kReadBytes), use_nothrow);
  }

  // Parses what `buffer` already holds into `parser` (its head only, or the whole message)
  // without waiting; what is still missing is left to a read.
  template <class Parser>
  static beast::error_code parse_buffered(beast::flat_buffer& buffer, Parser& parser, bool head_only) {
    while (buffer.size() > 0 && !(head_only ? parser.is_header_done() : parser.is_done())) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return ec;
    }
    return {};
  }

  // Reads into `buffer` until it holds a whole head (or more than `limit` bytes, which the parser
  // then refuses) and returns the head's bytes; the parser takes them from the buffer. A line
  // ended by a bare LF is refused as soon as it arrives (`bare_lf`): such a head never ends with
  // an empty CRLF line, and would wait for the head's time limit.
  static asio::awaitable<std::expected<std::string, beast::error_code>> read_head_bytes(Connection& conn,
                                                                                      beast::flat_buffer& buffer,
                                                                                      std::size_t limit,
                                                                                      bool at_once,
                                                                                      bool& bare_lf) {
    std::size_t searched = 0;
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      const auto end = have.find("\r\n\r\n", searched);
      const std::string_view head = have.substr(0, end == std::string_view::npos ? have.size() : end + 4);
      for (auto lf = head.find('\n', searched); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
        if (lf == 0 || head[lf - 1] != '\r') {
          bare_lf = true;
          co_return std::string(head);
        }
      }
      if (end != std::string_view::npos) co_return std::string(head);
      if (have.size() > limit) co_return std::string(have);
      searched = have.size() < 3 ? 0 : have.size() - 3;
      auto [ec, n] = co_await read_some(conn, buffer, at_once);
      if (ec) co_return std::unexpected(ec);
      buffer.commit(n);
    }
  }

  // One request's head as read, with what its serving needs of it.
  struct RequestHead {
    HttpRequest request;
    std::string raw;  // the head's bytes as they came, for what the parser does not tell (a folded line)
    unsigned version = 11;
    bool keep_alive = true;
    bool expect_continue = false;
    std::optional<std::uint64_t> declared_length;
  };

  asio::awaitable<void> serve_requests(Connection& conn, std::size_t id) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (conn.stopping()) co_return;
      http::request_parser<http::empty_body> parser;
      auto head = co_await read_request_head(conn, id, buffer, parser, first);
      if (!head) co_return;
      auto match = router_.match(head->request.method, head->request.path);
      const BodyRule rule = match.status == 200 ? match.body : BodyRule::Discarded;
      if (auto refusal = first_refusal(*head, parser.get(), rule)) {
        co_await refuse(conn, *refusal, head->version);
        co_return;
      }
      if (!co_await read_request_body(conn, id, buffer, parser, *head, rule)) co_return;
      if (!co_await answer_request(conn, id, std::move(match), std::move(*head))) co_return;
    }
  }

  // Waits for the next request's head and reads it into `parser`. Nothing when the connection
  // ends instead: the client went away, or a malformed head was refused (told why).
  //
  // A new connection's first head is read and parsed from what has already arrived: waiting for
  // it (on the reactor, then on the parser's posted completion) costs a turn of the io loop each,
  // in which all the other connections' queued work runs first; a health probe behind a burst of
  // chats waited through those turns of the chats' work. Later requests on a connection still
  // wait their turn, so a client that sends many at once cannot keep the io thread to itself.
  asio::awaitable<std::optional<RequestHead>> read_request_head(Connection& conn, std::size_t id,
                                                                beast::flat_buffer& buffer,
                                                                http::request_parser<http::empty_body>& parser,
                                                                bool first) {
    const HttpLimits& limits = options_.limits;
    set_idle(conn, id, true);
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(boost::none);
    conn.stream().expires_never();
    conn.head_due(std::chrono::steady_clock::now() + limits.header_timeout);
    bool bare_lf = false;
    auto raw_head = co_await read_head_bytes(conn, buffer, limits.header_limit, first, bare_lf);
    if (raw_head && bare_lf) {
      conn.head_arrived();
      set_idle(conn, id, false);
      co_await refuse(conn, text_answer(400, "Bad request: a line of the head ends without CR"), 11);
      co_return std::nullopt;
    }
    // The buffer holds the whole head (or more than the parser takes).
    beast::error_code hec = !raw_head ? raw_head.error()
                            : first   ? parse_buffered(buffer, parser, true)
                                      : beast::error_code{};
    if (!hec && !parser.is_header_done()) {
      std::tie(hec, std::ignore) = co_await http::async_read_header(conn.stream(), buffer, parser, use_nothrow);
    }
    conn.head_arrived();
    set_idle(conn, id, false);
    if (hec) {
      // Only this connection ends; a malformed head is told why.
      if (auto refusal = header_refusal(hec)) co_await refuse(conn, *refusal, 11);
      co_return std::nullopt;
    }

    RequestHead out;
    out.raw = std::move(*raw_head);
    if (auto len = parser.content_length()) out.declared_length = *len;
    const auto& head = parser.get();
    out.version = head.version();
    out.keep_alive = head.keep_alive();
    out.expect_continue = platform::ascii_lower(std::string_view(head[http::field::expect])) == "100-continue";
    HttpRequest& request = out.request;
    request.method = std::string(head.method_string());
    std::string_view target = head.target();
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    if (auto it = head.find(http::field::content_type); it != head.end()) request.content_type = std::string(it->value());
    if (auto it = head.find(http::field::origin); it != head.end()) request.origin = std::string(it->value());
    co_return out;
  }

  // The refusal a request earns by its head alone, before any of its body is read.
  std::optional<HttpAnswer> first_refusal(const RequestHead& head, const http::request_header<>& fields,
                                          BodyRule rule) const {
    if (auto refusal = framing_refusal(head.raw, fields)) return refusal;
    // A body whose length cannot be known would be read as the next request.
    if (auto refusal = transfer_coding_refusal(fields)) return refusal;
    // A web page's request (it carries an Origin) is served only when the page itself is local.
    if (head.request.origin && !is_loopback_origin(*head.request.origin)) return options_.forbidden_origin;
    if (head.declared_length && *head.declared_length > kRequestBodyLimit) return text_answer(413, "length limit exceeded");
    if (rule == BodyRule::Json) {
      if (!is_json_content_type(head.request.content_type)) return text_answer(415, kNotJsonText);
      if (head.declared_length && *head.declared_length > kJsonBodyLimit) {
        return text_answer(413, std::string(kBodyBufferText) + "length limit exceeded");
      }
    }
    return std::nullopt;
  }

  // Reads the body the head announces (into the request for a JSON route, dropped otherwise).
  // False when the connection ends instead: the client went away, or the body was refused.
  asio::awaitable<bool> read_request_body(Connection& conn, std::size_t id, beast::flat_buffer& buffer,
                                          http::request_parser<http::empty_body>& header_parser, RequestHead& head,
                                          BodyRule rule) {
    if (header_parser.is_done()) co_return true;
    const HttpLimits& limits = options_.limits;
    // The wait for the body starts with the head, before the interim answer: a client that opens
    // another connection once it has that answer is then always the later one, however late this
    // coroutine resumes after the write.
    set_reading_body(conn, id, true);
    if (head.expect_continue) {
      http::response<http::empty_body> cont{http::status::continue_, head.version};
      conn.stream().expires_after(limits.idle_timeout);
      auto [cec, cn] = co_await http::async_write(conn.stream(), cont, use_nothrow);
      if (cec) co_return false;
    }
    beast::error_code bec;
    const auto body_due = std::chrono::steady_clock::now() + limits.body_timeout;
    if (rule == BodyRule::Json) {
      http::request_parser<http::string_body> parser{std::move(header_parser)};
      parser.body_limit(kJsonBodyLimit);
      bec = co_await read_body(conn, buffer, parser, body_due);
      if (!bec) head.request.body = std::move(parser.get().body());
    } else {
      http::request_parser<http::buffer_body> parser{std::move(header_parser)};
      parser.body_limit(kRequestBodyLimit);
      bec = co_await drop_body(conn, buffer, parser, body_due);
    }
    set_reading_body(conn, id, false);
    if (bec) {
      if (auto refusal = body_refusal(bec, rule)) co_await refuse(conn, *refusal, head.version);
      co_return false;
    }
    co_return true;
  }

  // Serves a request read whole and writes its answer (or its event stream, which ends the
  // connection). True when the connection goes on to the next request.
  asio::awaitable<bool> answer_request(Connection& conn, std::size_t id, Router::Match match, RequestHead head) {
    // A chat counts once its request is read whole: one whose body still trickles in counts with
    // the connections (and makes room at their bound), never holding a chat's place. A chat
    // beyond the bound of chats in flight is answered at once, in words.
    std::optional<ChatSlot> chat_slot;
    if (match.status == 200 && match.in_flight == InFlight::Chat) {
      chat_slot = take_chat_slot();
      if (!chat_slot) {
        SPDLOG_WARN("⚠️ [HTTP] 处理中的对话请求已达上限 ({} 个)，拒绝新的对话请求", options_.limits.max_chats_in_flight);
        co_await refuse(conn, options_.chats_at_bound, head.version);
        co_return false;
      }
    }

    bool ok = true;
    if (match.status != 200) {
      co_await write_answer(conn, empty_answer(match.status), head.version, head.keep_alive && !conn.stopping(), ok);
      co_return ok && head.keep_alive;
    }
    head.request.params = std::move(match.params);
    std::optional<HandlerResult> handled;
    conn.set_serving(true);
    if (chat_slot) {
      set_chat(id, true);
      handled = co_await run_chat(conn, *match.handler, std::move(head.request));
      set_chat(id, false);
    } else {
      handled = co_await (*match.handler)(std::move(head.request));
    }
    conn.set_serving(false);
    HandlerResult result = std::move(*handled);

    if (auto* answer = std::get_if<HttpAnswer>(&result)) {
      const bool keep_alive = head.keep_alive && !conn.stopping();
      co_await write_answer(conn, *answer, head.version, keep_alive, ok);
      co_return ok && keep_alive;
    }
    co_await stream_events(conn, std::get<std::shared_ptr<EventStream>>(result), head.version);
    co_return false;
  }

  enum class Written { Done, Stalled, Failed };

  // Writes what is left of `rest` on the socket itself. Stalled when the peer takes nothing for
  // the idle limit or `until` passes first; `rest` is then exactly what is still to be written.
  // Only the wait for room is raced against the timer: it takes nothing, whichever wins, where a
  // write that lost the race would have sent bytes that `rest` still held.
  template <class Buffers>
  asio::awaitable<Written> write_all(Connection& conn, beast::buffers_suffix<Buffers>& rest,
                                     std::chrono::steady_clock::time_point until) {
    auto& socket = conn.stream().socket();
    std::optional<asio::steady_timer> timer;
    for (;;) {
      beast::error_code ec;
      std::size_t n = 0;
      if (conn.at_once()) {
        n = socket.write_some(rest, ec);
      } else if (timer) {  // a socket that may block is written once it has room, its write unraced
        std::tie(ec, n) = co_await socket.async_write_some(rest, use_nothrow);
      }
      rest.consume(n);
      if (ec && ec != asio::error::would_block) co_return Written::Failed;
      if (beast::buffer_bytes(rest) == 0) co_return Written::Done;
      if (n > 0 || !timer) {  // the peer's idle time counts from what it last took
        if (!timer) timer.emplace(conn.executor());
        timer->expires_at(std::min(std::chrono::steady_clock::now() + options_.limits.idle_timeout, until));
      }
      auto r = co_await (socket.async_wait(tcp::socket::wait_write, use_nothrow) || timer->async_wait(use_nothrow));
      if (r.index() == 1) co_return Written::Stalled;
      if (std::get<0>(std::get<0>(r))) co_return Written::Failed;
    }
  }

  asio::awaitable<void> stream_events(Connection& conn, std::shared_ptr<EventStream> events, unsigned version) {
    struct Closer {
      std::shared_ptr<EventStream> s;
      ~Closer() { s->close(); }
    } closer{events};
    conn.set_stream(events);
    if (conn.stopping()) events->close();
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    conn.stream().expires_at(write_until(conn));
    auto [hec, hn] = co_await http::async_write_header(conn.stream(), sr, use_nothrow);
    if (hec) co_return;
    conn.stream().expires_never();
    // A reader that takes nothing for the idle limit loses the stream; it still gets the rest of
    // the events begun and the reason, on an event boundary, if it reads within one more limit.
    auto until = std::chrono::steady_clock::time_point::max();
    bool cut = false;
    for (;;) {
      auto events_chunk = co_await events->next();
      if (!events_chunk) break;
      if (events_chunk->empty()) continue;  // an empty chunk would end the body
      beast::buffers_suffix rest(http::make_chunk(events_chunk->buffers()));
      auto written = co_await write_all(conn, rest, until);
      // A stopping server gives no further grace.
      if (written == Written::Failed || (written == Written::Stalled && (cut || conn.stopping()))) co_return;
      if (written == Written::Stalled) {
        cut = true;
        until = std::chrono::steady_clock::now() + options_.limits.idle_timeout;
        SPDLOG_INFO("🔌 [SSE] 读取方长时间未读取，进度流结束");
        events->cut("fell_behind");
        // The chunk begun is finished first: the stream ends on an event boundary.
        if (co_await write_all(conn, rest, until) != Written::Done) co_return;
      }
    }
    beast::buffers_suffix last(http::make_chunk_last());
    co_await write_all(conn, last, until);
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer drain_timer_;
  asio::steady_timer wait_timer_;  // accept back-off and the wait for a free connection slot
  Router router_;
  ServerOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::size_t next_id_ = 0;
  bool drain_waiting_ = false;
  bool slot_waiting_ = false;  // written on the strand under the mutex
  bool closing_one_ = false;   // an idle connection is being closed to make room
  std::unordered_map<std::size_t, Entry> connections_;
  std::size_t chat_connections_ = 0;  // entries whose chat is in flight, under the mutex
  std::atomic<std::size_t> chats_{0};  // chats in flight
  platform::TaskOwner connection_tasks_{ex_, "HTTP 连接"};
};

}  // namespace

std::expected<std::shared_ptr<HttpServerCore>, std::string> http_listen(asio::any_io_executor ex,
                                                                         const std::string& bind_address,
                                                                         std::uint16_t port, Router router,
                                                                         ServerOptions options) {
  auto core = std::make_shared<ServerCoreImpl>(ex, std::move(router), std::move(options));
  if (auto r = core->listen(bind_address, port); !r) return std::unexpected(r.error());
  return core;
}

}  // namespace brelm::agent_runner
