#include <agent_runner/http/server_core.hpp>

#include <platform/task_owner.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace brelm::agent_runner {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

class Connection {
 public:
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& stream() { return stream_; }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // All below run on the connection's strand.
  void set_idle(bool idle) { idle_ = idle; }
  void set_stream(std::shared_ptr<EventStream> s) { stream_body_ = std::move(s); }
  bool stopping() const { return stopping_; }

  void on_server_stop() {
    stopping_ = true;
    if (stream_body_) stream_body_->close();
    if (idle_) close_socket();
  }

  void close_socket() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  beast::tcp_stream stream_;
  bool idle_ = true;
  bool stopping_ = false;
  std::shared_ptr<EventStream> stream_body_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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
  ServerCoreImpl(asio::any_io_executor ex, Router router)
      : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(strand_), drain_timer_(strand_), router_(std::move(router)) {}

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
    for (;;) {
      auto conn_strand = asio::make_strand(ex_);
      auto [ec, socket] = co_await acceptor_.async_accept(conn_strand, use_nothrow);
      if (stopped_.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        spdlog::debug("accept failed: {}", ec.message());
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      std::size_t id = 0;
      {
        std::lock_guard lock(mutex_);
        id = ++next_id_;
        connections_.emplace(id, conn);
      }
      connection_tasks_.spawn_on(conn_strand, serve(conn, id));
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

  void request_stop() {
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, weak] : connections_) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) asio::post(c->executor(), [c] { c->on_server_stop(); });
  }

 private:
  void connection_ended(std::size_t id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    if (connections_.empty() && drain_waiting_) {
      auto self = shared_from_this();
      asio::post(strand_, [self] { self->drain_timer_.cancel(); });
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::size_t id) {
    auto self = shared_from_this();
    try {
      if (stopped_.load()) conn->on_server_stop();
      co_await serve_requests(*conn);
    } catch (const std::exception& e) {
      spdlog::debug("connection ended: {}", e.what());
    }
    conn->set_stream(nullptr);
    conn->close_socket();
    connection_ended(id);
  }

  asio::awaitable<void> write_answer(Connection& conn, const HttpAnswer& answer, unsigned version, bool keep_alive,
                                     bool& ok) {
    auto res = to_response(answer, version, keep_alive);
    auto [ec, n] = co_await http::async_write(conn.stream(), res, use_nothrow);
    ok = !ec;
  }

  asio::awaitable<void> serve_requests(Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      if (conn.stopping()) co_return;
      conn.set_idle(true);
      http::request_parser<http::empty_body> header_parser;
      header_parser.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(conn.stream(), buffer, header_parser, use_nothrow);
      conn.set_idle(false);
      if (hec) co_return;  // closed, reset or malformed: only this connection ends

      auto& head = header_parser.get();
      const unsigned version = head.version();
      bool keep_alive = head.keep_alive();
      bool ok = true;
      if (auto len = header_parser.content_length(); len && *len > kRequestBodyLimit) {
        co_await write_answer(conn, text_answer(413, "length limit exceeded"), version, false, ok);
        co_return;
      }
      if (!header_parser.is_done() && lower(std::string(head[http::field::expect])) == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(conn.stream(), cont, use_nothrow);
        if (cec) co_return;
      }
      http::request_parser<http::string_body> parser{std::move(header_parser)};
      parser.body_limit(kRequestBodyLimit);
      auto [bec, bn] = co_await http::async_read(conn.stream(), buffer, parser, use_nothrow);
      if (bec == http::error::body_limit) {
        co_await write_answer(conn, text_answer(413, "length limit exceeded"), version, false, ok);
        co_return;
      }
      if (bec) co_return;

      auto req = parser.release();
      HttpRequest request;
      request.method = std::string(req.method_string());
      std::string_view target = req.target();
      auto q = target.find('?');
      request.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
      if (auto it = req.find(http::field::content_type); it != req.end()) request.content_type = std::string(it->value());
      request.body = std::move(req.body());

      auto match = router_.match(request.method, request.path);
      if (match.status != 200) {
        co_await write_answer(conn, empty_answer(match.status), version, keep_alive && !conn.stopping(), ok);
        if (!ok || !keep_alive) co_return;
        continue;
      }
      request.params = std::move(match.params);
      HandlerResult result = co_await (*match.handler)(std::move(request));

      if (auto* answer = std::get_if<HttpAnswer>(&result)) {
        keep_alive = keep_alive && !conn.stopping();
        co_await write_answer(conn, *answer, version, keep_alive, ok);
        if (!ok || !keep_alive) co_return;
        continue;
      }
      co_await stream_events(conn, std::get<std::shared_ptr<EventStream>>(result), version);
      co_return;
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
    auto [hec, hn] = co_await http::async_write_header(conn.stream(), sr, use_nothrow);
    if (hec) co_return;
    for (;;) {
      auto event = co_await events->next();
      if (!event) break;
      auto [ec, n] = co_await asio::async_write(conn.stream(), http::make_chunk(asio::buffer(*event)), use_nothrow);
      if (ec) co_return;
    }
    auto [lec, ln] = co_await asio::async_write(conn.stream(), http::make_chunk_last(), use_nothrow);
    (void)lec;
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer drain_timer_;
  Router router_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::size_t next_id_ = 0;
  bool drain_waiting_ = false;
  std::unordered_map<std::size_t, std::weak_ptr<Connection>> connections_;
  platform::TaskOwner connection_tasks_{ex_, "HTTP 连接"};
};

}  // namespace

std::expected<std::shared_ptr<HttpServerCore>, std::string> http_listen(asio::any_io_executor ex,
                                                                         const std::string& bind_address,
                                                                         std::uint16_t port, Router router) {
  auto core = std::make_shared<ServerCoreImpl>(ex, std::move(router));
  if (auto r = core->listen(bind_address, port); !r) return std::unexpected(r.error());
  return core;
}

}  // namespace brelm::agent_runner
