#include <agent_runner/http/sse.hpp>

#include <platform/cancellation.hpp>
#include <platform/channel.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>

namespace brelm::agent_runner {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using shared_types::NotifyMessageType;

EventChunk::EventChunk(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  const std::string_view bytes = *owned;
  append(std::move(owned), bytes);
}

void EventChunk::append(std::shared_ptr<const void> owner, std::string_view bytes) {
  buffers_.emplace_back(bytes.data(), bytes.size());
  owners_.push_back(std::move(owner));
}

std::size_t EventChunk::size() const { return asio::buffer_size(buffers_); }

std::string EventChunk::text() const {
  std::string out;
  out.reserve(size());
  for (const auto& b : buffers_) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

shared_types::AgentSessionNotifyMessage progress_end_message(std::string session_id, const shared_types::Clock& now) {
  shared_types::AgentSessionNotifyMessage m;
  m.session_id = std::move(session_id);
  m.message_type = NotifyMessageType::SessionPromptEnd;
  m.sub_type = "end_turn";
  m.data = nlohmann::json{{"reason", "EndTurn"}, {"description", "Agent 当前无在执行任务"}};
  m.timestamp = now();
  return m;
}

shared_types::AgentSessionNotifyMessage heartbeat_message(std::string session_id, const shared_types::Clock& now) {
  auto inner = shared_types::format_rfc3339_utc(now());
  if (!inner.empty() && inner.back() == 'Z') {
    inner.pop_back();
    inner += "+00:00";
  }
  shared_types::AgentSessionNotifyMessage m;
  m.session_id = std::move(session_id);
  m.message_type = NotifyMessageType::Heartbeat;
  m.sub_type = "ping";
  m.data = nlohmann::json{{"type", "heartbeat"}, {"message", "keep-alive"}, {"timestamp", std::move(inner)}};
  m.timestamp = now();
  return m;
}

shared_types::AgentSessionNotifyMessage stream_closed_message(std::string session_id, std::string_view reason,
                                                const shared_types::Clock& now) {
  std::string_view text = "进度流已关闭，请重新订阅";
  if (reason == "taken_over") text = "同一会话的新进度流已接管";
  else if (reason == "fell_behind") text = "读取过慢，进度流已断开，请重新订阅";
  else if (reason == "session_closed") text = "会话已关闭或已切换";
  else if (reason == "server_stopping") text = "服务正在停止";
  else if (reason == "internal_error") text = "进度流内部错误，请重新订阅";
  shared_types::AgentSessionNotifyMessage m;
  m.session_id = std::move(session_id);
  m.message_type = NotifyMessageType::Heartbeat;
  m.sub_type = "stream_closed";
  m.data = nlohmann::json{{"type", "stream_closed"}, {"reason", std::string(reason)}, {"message", std::string(text)}};
  m.timestamp = now();
  return m;
}

namespace {

class FixedEvents final : public EventStream {
 public:
  explicit FixedEvents(std::vector<std::string> events) : events_(std::move(events)) {}
  asio::awaitable<std::optional<EventChunk>> next() override {
    if (next_ >= events_.size()) co_return std::nullopt;
    co_return EventChunk(std::move(events_[next_++]));
  }
  void close() override {}
  void cut(std::string_view) override { next_ = events_.size(); }

 private:
  std::vector<std::string> events_;
  std::size_t next_ = 0;
};

// A live subscription, read by the response's own writer: each next() takes everything the feed
// holds (or the heartbeat that is due), and waits for whichever comes first otherwise. No task sits
// between the session's push and the socket write, and the events written are the messages' own
// shared bytes.
class LiveProgress final : public EventStream {
 public:
  // Messages already queued go out together in one chunk, however many: what waits in the feed
  // counts against the reader, so the writer leaves none behind. A chunk holds up to this many
  // bytes (one message always): what it holds while it is written still counts as held, and a
  // stream closed for holding too much drops only what it has not taken.
  static constexpr std::size_t kMaxBatchBytes = std::size_t{1} << 20;

  LiveProgress(std::string session_id, ProgressStream feed, std::chrono::milliseconds period)
      : session_id_(std::move(session_id)), feed_(std::move(feed)), period_(std::max(period, std::chrono::milliseconds(1))) {}

  asio::awaitable<std::optional<EventChunk>> next() override {
    using Clock = std::chrono::steady_clock;
    try {
      if (!timer_) {
        timer_.emplace(co_await asio::this_coro::executor);
        start_ = Clock::now();
        next_ping_ = start_;
      }
      // next() is asked again once the last chunk was written.
      feed_.release_written();
      if (!cut_reason_.empty()) co_return closing_event(cut_reason_);
      for (;;) {
        if (stop_.is_cancelled()) co_return closing_event("server_stopping");
        // One ping at once, then one on every later step of the period's grid; missed steps are skipped.
        const auto now = Clock::now();
        if (now >= next_ping_) {
          next_ping_ = start_ + ((now - start_) / period_ + 1) * period_;
          co_return EventChunk(sse_event_from_notify(heartbeat_message(session_id_)));
        }
        EventChunk events;
        std::size_t bytes = 0;
        const std::size_t n = take(events, 0, bytes);
        if (n > 0 && bytes < kMaxBatchBytes) {
          // One turn of the executor before writing: what the agent's reader takes meanwhile joins
          // this chunk, so a fast burst costs fewer socket writes. A quiet feed waits one turn.
          co_await asio::post(asio::use_awaitable);
          take(events, n, bytes);
        }
        if (!events.empty()) co_return events;
        if (feed_ended_) {  // after everything the feed held
          const auto reason = to_wire(feed_.end_reason());
          co_return closing_event(reason.empty() ? std::string_view("session_closed") : reason);
        }
        timer_->expires_at(next_ping_);
        auto r = co_await (feed_.ready() || timer_->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           stop_.cancelled());
        if (r.index() == 0 && !std::get<0>(r)) feed_ended_ = true;
      }
    } catch (const std::exception& e) {
      SPDLOG_WARN("⚠️ [SSE] 进度流异常结束: session_id={}, error={}", session_id_, e.what());
    }
    co_return closing_event("internal_error");
  }

  // Appends queued messages to `events` until none is left or it holds kMaxBatchBytes; returns how
  // many it holds.
  std::size_t take(EventChunk& events, std::size_t n, std::size_t& bytes) {
    for (; bytes < kMaxBatchBytes; ++n) {
      auto message = feed_.try_recv();
      if (!message) break;
      turn_ended_ = message->message_type() == NotifyMessageType::SessionPromptEnd;
      bytes += message->frame().size();
      events.append(message->owner(), message->frame());
    }
    return n;
  }

  void close() override {
    stop_.cancel();
    feed_.token().cancel();  // detaches the feed from its session
  }

  void cut(std::string_view reason) override {
    cut_reason_ = std::string(reason);
    feed_.token().cancel();
  }

 private:
  // A stream never ends silently in the middle of a turn: once, the reason. A turn whose session
  // was closed (stopped, switched, cleaned up) has no end to come: the stream gives it one, so
  // that every turn a reader follows ends with exactly one end. One taken over or fallen behind is
  // not over (its reader is to subscribe again), and a stopping runner's reader loses the runner.
  std::optional<EventChunk> closing_event(std::string_view reason) {
    if (turn_ended_ || closed_sent_) return std::nullopt;
    closed_sent_ = true;
    SPDLOG_INFO("🔌 [SSE] 进度流在回合结束前关闭: session_id={}, reason={}", session_id_, reason);
    EventChunk chunk(sse_event_from_notify(stream_closed_message(session_id_, reason)));
    if (reason == "session_closed") {
      auto end = std::make_shared<const std::string>(sse_event_from_notify(progress_end_message(session_id_)));
      const std::string_view bytes = *end;
      chunk.append(std::move(end), bytes);
    }
    return chunk;
  }

  std::string session_id_;
  ProgressStream feed_;
  std::chrono::milliseconds period_;
  platform::CancellationToken stop_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point start_{}, next_ping_{};
  bool feed_ended_ = false;
  bool turn_ended_ = false;   // the last message sent was the turn's end
  bool closed_sent_ = false;  // the stream_closed event went out
  std::string cut_reason_;    // set once the writer gave up on the reader
};

}  // namespace

std::shared_ptr<EventStream> single_event_stream(std::string event) {
  std::vector<std::string> events;
  events.push_back(std::move(event));
  return std::make_shared<FixedEvents>(std::move(events));
}

std::shared_ptr<EventStream> replay_stream(std::string session_id, const std::vector<shared_types::AgentSessionNotifyMessage>& buffered) {
  std::vector<std::string> events;
  events.reserve(buffered.size() + 1);
  // The turn's end is its last message: nothing after it is replayed. A turn cut short without its
  // end message still ends the stream with the generic one.
  bool ended = false;
  for (const auto& m : buffered) {
    events.push_back(sse_event_from_notify(m));
    if (m.message_type == shared_types::NotifyMessageType::SessionPromptEnd) {
      ended = true;
      break;
    }
  }
  if (!ended) events.push_back(sse_event_from_notify(progress_end_message(std::move(session_id))));
  return std::make_shared<FixedEvents>(std::move(events));
}

std::shared_ptr<EventStream> live_progress_stream(std::string session_id, ProgressStream feed,
                                                  std::chrono::milliseconds period) {
  return std::make_shared<LiveProgress>(std::move(session_id), std::move(feed), period);
}

}  // namespace brelm::agent_runner
