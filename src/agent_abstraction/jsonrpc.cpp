#include <agent_abstraction/jsonrpc.hpp>
#include <agent_abstraction/lifecycle.hpp>
#include <platform/channel.hpp>
#include <platform/detail/wait_list.hpp>
#include <platform/text.hpp>
#include <shared_types/strict_json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace brelm::agent_abstraction::jsonrpc {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kOutgoingQueue = 1024;
// Lines the reader handles in one turn of its executor. Between such batches it steps aside, so
// what the lines fed (a progress stream's writer above all, on the program's one io thread) runs
// before the next batch: a burst of small lines never piles up unwritten behind a whole read.
constexpr std::size_t kLinesPerTurn = 16;

ProtocolError closed_error(const std::string& reason) {
  return ProtocolError{kInternalError, "JSON-RPC 连接已关闭: " + reason, std::nullopt};
}

std::optional<ProtocolError> error_from_json(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto code = e.find("code");
  auto message = e.find("message");
  if (code == e.end() || !code->is_number_integer()) return std::nullopt;
  ProtocolError out;
  out.code = code->get<int>();
  if (message != e.end() && message->is_string()) out.message = message->get<std::string>();
  if (auto data = e.find("data"); data != e.end()) out.data = *data;
  return out;
}

ProtocolError too_long_error(std::size_t bytes) {
  return ProtocolError{kInternalError, fmt::format("消息过长: {} 字节，超过单行上限 {} MiB", bytes, kMaxLineBytes >> 20),
               std::nullopt};
}

// Writing to a pipe whose reader has gone must fail with EPIPE, not kill the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string dump_lossy(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json to_json(const ProtocolError& error) {
  Json j = {{"code", error.code}, {"message", error.message}};
  if (error.data) j["data"] = *error.data;
  return j;
}

// JSON escapes C0 controls but leaves C1 and bidirectional ones as they are: the agent's message
// must not turn a log line around either.
std::string describe(const ProtocolError& error) { return platform::escape_for_log(dump_lossy(to_json(error))); }

std::expected<Message, DecodeError> decode(std::string_view line) {
  using Kind = DecodeError::Kind;
  if (shared_types::strict::nested_deeper_than(line, kMaxNesting)) {
    return std::unexpected(DecodeError{Kind::TooDeep, fmt::format("nested deeper than {} levels", kMaxNesting)});
  }
  Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(DecodeError{Kind::NotJson, "not valid JSON"});
  if (!j.is_object()) return std::unexpected(DecodeError{Kind::NotObject, "not a JSON object"});
  Message m;
  auto method = j.find("method");
  auto id = j.find("id");
  if (method != j.end()) {
    if (!method->is_string()) return std::unexpected(DecodeError{Kind::MethodNotString, "\"method\" is not a string"});
    m.method = method->get<std::string>();
    if (auto params = j.find("params"); params != j.end()) {
      if (!params->is_object() && !params->is_array() && !params->is_null())
        return std::unexpected(DecodeError{Kind::BadParams, "\"params\" is neither an object nor an array"});
      m.params = std::move(*params);  // the bulk of a notification: moved, never copied
    }
    if (id != j.end()) {
      m.kind = Message::Kind::Request;
      m.id = *id;
    } else {
      m.kind = Message::Kind::Notification;
    }
    return m;
  }
  if (id == j.end()) return std::unexpected(DecodeError{Kind::NoMethodNorId, "neither \"method\" nor \"id\""});
  m.kind = Message::Kind::Response;
  m.id = *id;
  if (auto err = j.find("error"); err != j.end()) {
    auto parsed = error_from_json(*err);
    if (!parsed) return std::unexpected(DecodeError{Kind::MalformedError, "malformed \"error\" member"});
    m.outcome = std::unexpected(std::move(*parsed));
  } else if (auto result = j.find("result"); result != j.end()) {
    m.outcome = std::move(*result);
  } else {
    return std::unexpected(DecodeError{Kind::NoResultNorError, "answer without \"result\" or \"error\""});
  }
  return m;
}

std::string encode_request(std::int64_t id, std::string_view method, const Json& params) {
  Json j = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return dump_lossy(j);
}

EncodedParams encode_params(const Json& params) { return EncodedParams{dump_lossy(params)}; }

std::string encode_notification(std::string_view method, const Json& params) {
  Json j = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return dump_lossy(j);
}

std::string encode_result(const Json& id, const Json& result) {
  return dump_lossy(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string encode_error(const Json& id, const ProtocolError& error) {
  return dump_lossy(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", to_json(error)}});
}

// ---------------------------------------------------------------------------------------------

// An answer (or a written line) awaited by one caller, completed from any thread.
struct Connection::CallState {
  void complete(Outcome o) {
    std::vector<platform::detail::NotifierPtr> woken;
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(o);
      woken = waiters.take_all();
    }
    platform::detail::wake_all(woken);
  }
  std::optional<Outcome> take() {
    std::lock_guard lock(mu);
    return std::exchange(result, std::nullopt);
  }
  // Until an outcome is there to take. Throws boost::system::system_error when cancelled.
  asio::awaitable<void> ready() {
    co_await platform::detail::wait_until(mu, waiters, [this] { return result.has_value(); });
  }

  std::mutex mu;
  std::optional<Outcome> result;
  platform::detail::WaitList waiters;
};

struct Connection::State : std::enable_shared_from_this<Connection::State> {
  // The line is `head`, `body` and `tail` in a row: a request's params encoded ahead are its body,
  // written where they stand.
  struct OutItem {
    std::string head;
    std::string body;
    std::string tail = "\n";
    std::shared_ptr<CallState> written = nullptr;  // completed once written, when somebody waits for it

    static OutItem of_line(std::string line, std::shared_ptr<CallState> written = nullptr) {
      OutItem item;
      item.head = std::move(line);
      item.written = std::move(written);
      return item;
    }
    std::size_t line_bytes() const { return head.size() + body.size() + tail.size() - 1; }
  };
  State(asio::any_io_executor executor, asio::posix::stream_descriptor incoming,
        asio::posix::stream_descriptor outgoing, std::string connection_name)
      : ex(std::move(executor)),
        strand(asio::make_strand(ex)),
        in(strand, incoming.release()),
        out(strand, outgoing.release()),
        name(std::move(connection_name)) {
    std::tie(queue, queued) = platform::make_channel<OutItem>(kOutgoingQueue);
  }

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  platform::Sender<OutItem> queue;
  platform::Receiver<OutItem> queued;  // the writer's end
  std::string name;
  std::vector<NotificationHandler> notification_handlers;
  std::vector<RequestHandler> request_handlers;
  std::vector<LineHandler> line_handlers;

  std::mutex mu;
  std::map<std::int64_t, std::shared_ptr<CallState>> pending;
  std::int64_t next_id = 0;
  std::vector<std::shared_ptr<CallState>> unwritten;  // notifications whose sender waits
  std::optional<std::string> closed_reason;  // set once nothing more can be answered
  bool shut = false;                          // close() ran

  // Fails every request in flight and every later one with `reason`.
  void fail_pending(const std::string& reason) {
    std::map<std::int64_t, std::shared_ptr<CallState>> failed;
    {
      std::lock_guard lock(mu);
      if (!closed_reason) closed_reason = reason;
      failed.swap(pending);
    }
    for (auto& [id, call] : failed) call->complete(std::unexpected(closed_error(reason)));
  }

  void shutdown(const std::string& reason) {
    std::vector<std::shared_ptr<CallState>> dropped;
    {
      std::lock_guard lock(mu);
      if (shut) return;
      shut = true;
      dropped.swap(unwritten);
    }
    fail_pending(reason);
    queued.close();
    queue.discard_handle().discard();  // nothing more is written
    for (auto& w : dropped) w->complete(std::unexpected(closed_error(reason)));
    asio::post(strand, [self = shared_from_this()] {
      error_code ignored;
      self->in.close(ignored);
      self->out.close(ignored);
    });
  }

  // Queues a line; false once the connection is shut.
  bool enqueue(OutItem item) {
    {
      std::lock_guard lock(mu);
      if (shut) return false;
      if (item.written) unwritten.push_back(item.written);
    }
    // A full queue means the peer stopped reading; such a peer is not served any further.
    if (!queue.try_send(std::move(item))) {
      SPDLOG_ERROR("connection{{name={}}}: 发送队列已满，关闭连接", name);
      shutdown("发送队列已满");
      return false;
    }
    return true;
  }

  void written(const std::shared_ptr<CallState>& w, Outcome o) {
    if (!w) return;
    {
      std::lock_guard lock(mu);
      std::erase(unwritten, w);
    }
    w->complete(std::move(o));
  }

  asio::awaitable<void> writer() {
    for (;;) {
      auto item = co_await queued.recv();
      if (!item) co_return;  // closed
      const std::array<asio::const_buffer, 3> line{asio::buffer(item->head), asio::buffer(item->body),
                                                   asio::buffer(item->tail)};
      auto [wec, n] = co_await asio::async_write(out, line, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (wec) {
        auto reason = "写入失败: " + wec.message();
        written(item->written, std::unexpected(closed_error(reason)));
        SPDLOG_DEBUG("connection{{name={}}}: {}", name, reason);
        shutdown(reason);
        co_return;
      }
      written(item->written, Json());
    }
  }

  asio::awaitable<std::expected<void, std::string>> reader() {
    // The complete lines of a read are handled in batches of kLinesPerTurn before the next read, so
    // a burst of lines costs a few wakeups of this strand rather than one per line.
    std::string buffer;
    // Left uninitialised: zeroing it faults in all its pages on the io thread for every agent
    // started, which a burst of starts turns into a stall; a read touches only what it fills.
    constexpr std::size_t kChunkBytes = 64 * 1024;
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    for (;;) {
      auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk.get(), kChunkBytes), asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        // Only the newest read can end a line: what was buffered before holds none.
        std::size_t searched = buffer.size();
        buffer.append(chunk.get(), n);
        std::size_t start = 0;
        std::size_t handled = 0;
        bool too_long = false;
        for (auto nl = buffer.find('\n', searched); nl != std::string::npos; nl = buffer.find('\n', start)) {
          if (handled++ == kLinesPerTurn) {
            handled = 1;
            co_await asio::post(asio::use_awaitable);
          }
          // The bound holds for every line as it stands, whatever the reads it came in.
          if (nl - start > kMaxLineBytes) {
            too_long = true;
            break;
          }
          // A view into the buffer, which stays untouched until the line has been handled.
          std::string_view line(buffer.data() + start, nl - start);
          start = nl + 1;
          if (take_line(line)) continue;
          co_await dispatch_line(line);
        }
        buffer.erase(0, start);
        if (!too_long && buffer.size() <= kMaxLineBytes) continue;
        // Said in words: the read itself did not fail, the peer broke the line bound.
        const std::string reason = fmt::format("读取失败: line too long (over {} MiB)", kMaxLineBytes >> 20);
        fail_pending(reason);
        co_return std::unexpected(reason);
      }
      // A last message without a line end still counts.
      if (ec == asio::error::eof && !buffer.empty() && !take_line(buffer)) co_await dispatch_line(buffer);
      if (ec == asio::error::eof) {
        fail_pending("对端输出已结束");
        co_return std::expected<void, std::string>{};
      }
      bool closed_by_us = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
      std::string reason = closed_by_us ? std::string("连接已关闭") : "读取失败: " + ec.message();
      fail_pending(reason);
      if (closed_by_us) co_return std::expected<void, std::string>{};
      co_return std::unexpected(reason);
    }
  }

  // The line handlers' turn, without a coroutine frame.
  bool take_line(std::string_view line) {
    for (auto& handler : line_handlers) {
      try {
        if (handler(line)) return true;
      } catch (const std::exception& e) {
        SPDLOG_ERROR("connection{{name={}}}: 消息处理失败: error={}", name, e.what());
        return true;
      }
    }
    return false;
  }

  asio::awaitable<void> dispatch_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) co_return;
    auto decoded = decode(line);
    if (!decoded) {
      SPDLOG_WARN("connection{{name={}}}: 无法解析的 JSON-RPC 消息 ({}): {}", name, decoded.error().message,
                   platform::escape_for_log(dump_lossy(Json(std::string(line.substr(0, 512))))));
      co_return;
    }
    Message& m = *decoded;
    switch (m.kind) {
      case Message::Kind::Response: on_response(std::move(m)); break;
      case Message::Kind::Notification: co_await on_notification(std::move(m)); break;
      case Message::Kind::Request: co_await on_request(std::move(m)); break;
    }
  }

  void on_response(Message m) {
    std::shared_ptr<CallState> call;
    if (m.id.is_number_integer()) {
      std::lock_guard lock(mu);
      auto it = pending.find(m.id.get<std::int64_t>());
      if (it != pending.end()) {
        call = std::move(it->second);
        pending.erase(it);
      }
    }
    if (!call) {
      SPDLOG_DEBUG("connection{{name={}}}: 丢弃无对应请求的响应: id={}", name, platform::escape_for_log(dump_lossy(m.id)));
      return;
    }
    call->complete(std::move(m.outcome));
  }

  asio::awaitable<void> on_notification(Message m) {
    for (auto& handler : notification_handlers) {
      try {
        if (co_await handler(m.method, m.params)) co_return;  // may have taken m.params
      } catch (const std::exception& e) {
        SPDLOG_ERROR("connection{{name={}}}: 通知处理失败: method={}, error={}", name,
                     platform::escape_for_log(m.method), platform::escape_for_log(e.what()));
        co_return;
      }
    }
    SPDLOG_DEBUG("connection{{name={}}}: 未处理的通知: method={}", name, platform::escape_for_log(m.method));
  }

  asio::awaitable<void> on_request(Message m) {
    std::optional<Outcome> answer;
    for (auto& handler : request_handlers) {
      try {
        answer = co_await handler(m.method, m.params);
      } catch (const std::exception& e) {
        answer = std::unexpected(ProtocolError{kInternalError, e.what(), std::nullopt});
      }
      if (answer) break;
    }
    if (!answer) answer = std::unexpected(ProtocolError{kMethodNotFound, "Method not found", std::nullopt});
    std::string line = *answer ? encode_result(m.id, **answer) : encode_error(m.id, answer->error());
    enqueue(OutItem::of_line(std::move(line)));
  }
};

// ---------------------------------------------------------------------------------------------

Connection::Call::Call(std::weak_ptr<State> conn, std::shared_ptr<CallState> call, std::int64_t id)
    : conn_(std::move(conn)), call_(std::move(call)), id_(id) {}

Connection::Call::Call(Call&& o) noexcept
    : conn_(std::move(o.conn_)), call_(std::move(o.call_)), id_(o.id_) {}

Connection::Call& Connection::Call::operator=(Call&& o) noexcept {
  if (this != &o) {
    forget();
    conn_ = std::move(o.conn_);
    call_ = std::move(o.call_);
    id_ = o.id_;
  }
  return *this;
}

Connection::Call::~Call() { forget(); }

void Connection::Call::forget() {
  if (!call_) return;
  if (auto conn = conn_.lock()) {
    std::lock_guard lock(conn->mu);
    conn->pending.erase(id_);
  }
  call_->complete(std::unexpected(closed_error("请求已被放弃")));
  call_.reset();
}

void Connection::Call::abandon() {
  if (!call_) return;
  auto call = call_;
  forget();
  call_ = std::move(call);  // a wait still returns the abandonment error
}

asio::awaitable<Outcome> Connection::Call::wait() {
  auto call = call_;
  if (!call) co_return std::unexpected(closed_error("请求已被放弃"));
  for (;;) {
    if (auto r = call->take()) co_return std::move(*r);
    co_await call->ready();
  }
}

// ---------------------------------------------------------------------------------------------

Connection::Connection(asio::any_io_executor ex, asio::posix::stream_descriptor incoming,
                       asio::posix::stream_descriptor outgoing, std::string name) {
  ignore_sigpipe_once();
  state_ = std::make_shared<State>(std::move(ex), std::move(incoming), std::move(outgoing),
                                   std::move(name));
}

Connection::~Connection() {
  if (state_) state_->shutdown("连接已关闭");
}

void Connection::add_notification_handler(NotificationHandler handler) {
  state_->notification_handlers.push_back(std::move(handler));
}

void Connection::add_line_handler(LineHandler handler) {
  state_->line_handlers.push_back(std::move(handler));
}

void Connection::add_request_handler(RequestHandler handler) {
  state_->request_handlers.push_back(std::move(handler));
}

asio::awaitable<std::expected<void, std::string>> Connection::run() {
  auto state = state_;
  SPDLOG_INFO("connection{{name={}}}: 开始", state->name);
  // Both directions run on the connection's strand; the descriptors are only touched there.
  auto read_result = std::make_shared<std::expected<void, std::string>>();
  auto reader = platform::spawn_task(state->strand, [](std::shared_ptr<State> s,
                                             std::shared_ptr<std::expected<void, std::string>> out)
                                              -> asio::awaitable<void> {
    *out = co_await s->reader();
  }(state, read_result));
  auto writer = platform::spawn_task(state->strand, state->writer());
  co_await reader.join();
  co_await writer.join();
  SPDLOG_INFO("connection{{name={}}}: 结束", state->name);
  co_return *read_result;
}

Connection::Call Connection::start_request(std::string_view method, Json params) {
  return start_request(method, encode_params(params));
}

Connection::Call Connection::start_request(std::string_view method, EncodedParams params) {
  auto call = std::make_shared<CallState>();
  std::int64_t id = 0;
  std::optional<std::string> closed;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    if (state_->closed_reason) {
      closed = state_->closed_reason;
    } else {
      state_->pending.emplace(id, call);
    }
  }
  if (closed) {
    call->complete(std::unexpected(closed_error(*closed)));
    return Call(state_, std::move(call), id);
  }
  // {"id":..,"jsonrpc":"2.0","method":..,"params":..}: the members in the order encode_request
  // writes them, "params" last, so that the encoded params close the line. Null params are left out.
  auto item = State::OutItem::of_line(encode_request(id, method, Json()));
  if (params.json != "null") {
    item.head.pop_back();  // its '}'
    item.head += R"(,"params":)";
    item.body = std::move(params.json);
    item.tail = "}\n";
  }
  const std::size_t bytes = item.line_bytes();
  if (bytes > kMaxLineBytes) {
    // What we send keeps the bound we hold the peer to: the peer need not take a longer line.
    {
      std::lock_guard lock(state_->mu);
      state_->pending.erase(id);
    }
    call->complete(std::unexpected(too_long_error(bytes)));
  } else if (!state_->enqueue(std::move(item))) {
    std::lock_guard lock(state_->mu);
    state_->pending.erase(id);
    call->complete(std::unexpected(closed_error(state_->closed_reason.value_or("连接已关闭"))));
  }
  return Call(state_, std::move(call), id);
}

asio::awaitable<Outcome> Connection::request(std::string_view method, Json params) {
  auto call = start_request(method, std::move(params));
  co_return co_await call.wait();
}

// Not a coroutine: the line is queued before the caller goes on.
asio::awaitable<std::expected<void, ProtocolError>> Connection::notify(std::string_view method, Json params) {
  auto written = std::make_shared<CallState>();
  std::string line = encode_notification(method, params);
  if (line.size() > kMaxLineBytes) {
    written->complete(std::unexpected(too_long_error(line.size())));
  } else if (!state_->enqueue(State::OutItem::of_line(std::move(line), written))) {
    std::string reason;
    {
      std::lock_guard lock(state_->mu);
      reason = state_->closed_reason.value_or("连接已关闭");
    }
    written->complete(std::unexpected(closed_error(reason)));
  }
  return wait_written(std::move(written));
}

asio::awaitable<std::expected<void, ProtocolError>> Connection::wait_written(std::shared_ptr<CallState> written) {
  for (;;) {
    if (auto r = written->take()) {
      if (*r) co_return std::expected<void, ProtocolError>{};
      co_return std::unexpected(r->error());
    }
    co_await written->ready();
  }
}

bool Connection::is_open() const {
  std::lock_guard lock(state_->mu);
  return !state_->closed_reason.has_value();
}

void Connection::close() { state_->shutdown("连接已关闭"); }

std::size_t json_string_bytes(std::string_view text) {
  std::size_t n = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

}  // namespace brelm::agent_abstraction::jsonrpc
