#include <agent_runner/http/sse.hpp>

#include <platform/cancellation.hpp>
#include <platform/channel.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <exception>

namespace brelm::agent_runner {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using shared_types::NotifyMessageType;

std::string sse_event_from_notify(const AgentSessionNotifyMessage& message) {
  std::string out = "event: ";
  out += message.sub_type;
  out += "\ndata: ";
  out += shared_types::write_json(message);
  out += "\n\n";
  return out;
}

AgentSessionNotifyMessage progress_end_message(std::string session_id, const shared_types::Clock& now) {
  AgentSessionNotifyMessage m;
  m.session_id = std::move(session_id);
  m.message_type = NotifyMessageType::SessionPromptEnd;
  m.sub_type = "end_turn";
  m.data = nlohmann::json{{"reason", "EndTurn"}, {"description", "Agent 当前无在执行任务"}};
  m.timestamp = now();
  return m;
}

AgentSessionNotifyMessage heartbeat_message(std::string session_id, const shared_types::Clock& now) {
  auto inner = shared_types::format_rfc3339_utc(now());
  if (!inner.empty() && inner.back() == 'Z') {
    inner.pop_back();
    inner += "+00:00";
  }
  AgentSessionNotifyMessage m;
  m.session_id = std::move(session_id);
  m.message_type = NotifyMessageType::Heartbeat;
  m.sub_type = "ping";
  m.data = nlohmann::json{{"type", "heartbeat"}, {"message", "keep-alive"}, {"timestamp", std::move(inner)}};
  m.timestamp = now();
  return m;
}

namespace {

class SingleEvent final : public EventStream {
 public:
  explicit SingleEvent(std::string event) : event_(std::move(event)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_) co_return std::nullopt;
    sent_ = true;
    co_return event_;
  }
  void close() override {}

 private:
  std::string event_;
  bool sent_ = false;
};

// Items of the merged queue; nullopt marks the end of the feed.
using Item = std::optional<std::string>;
// Room for the heartbeat's ten events and a few messages in flight.
constexpr std::size_t kMergedCapacity = 16;

class LiveProgress final : public EventStream, public std::enable_shared_from_this<LiveProgress> {
 public:
  LiveProgress(std::string session_id, ProgressStream feed, std::chrono::milliseconds period)
      : session_id_(std::move(session_id)), feed_(std::move(feed)), period_(period) {
    auto [tx, rx] = platform::make_channel<Item>(kMergedCapacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  void start(asio::any_io_executor ex) {
    auto self = shared_from_this();
    // The stream owns its two tasks; they hold it until close() or the feed's end stops them.
    tasks_ = std::make_unique<platform::TaskOwner>(ex, "progress stream");
    tasks_->spawn(pump(self, tx_));
    tasks_->spawn(heartbeat(self, tx_));
    tx_ = {};  // the two tasks hold the only senders
  }

  asio::awaitable<std::optional<std::string>> next() override {
    auto item = co_await rx_.recv();
    if (!item || !*item) co_return std::nullopt;
    co_return std::move(**item);
  }

  void close() override {
    stop_.cancel();
    feed_.token().cancel();  // ends the pump's wait on the feed
    rx_.close();
  }

 private:
  // Forwards the feed; ends the stream once the feed has ended. Messages that are already queued
  // go out together as one item, so a burst costs one hand-off and one socket write, not one each.
  static asio::awaitable<void> pump(std::shared_ptr<LiveProgress> self, platform::Sender<Item> tx) {
    constexpr std::size_t kMaxBatch = 64;
    try {
      for (;;) {
        auto message = co_await self->feed_.recv();
        if (self->stop_.is_cancelled()) co_return;
        if (!message) break;
        std::string events = sse_event_from_notify(*message);
        for (std::size_t n = 1; n < kMaxBatch; ++n) {
          auto more = self->feed_.try_recv();
          if (!more) break;
          events += sse_event_from_notify(*more);
        }
        if (!co_await tx.send(Item(std::move(events)))) co_return;
      }
      co_await tx.send(Item());
    } catch (const std::exception& e) {
      spdlog::debug("progress feed ended: {}", e.what());
    }
  }

  // One ping at once, then one on every later step of the period's grid; missed steps are skipped.
  static asio::awaitable<void> heartbeat(std::shared_ptr<LiveProgress> self, platform::Sender<Item> tx) {
    try {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto start = std::chrono::steady_clock::now();
      const auto period = std::max(self->period_, std::chrono::milliseconds(1));
      for (;;) {
        Item ping(sse_event_from_notify(heartbeat_message(self->session_id_)));
        if (!co_await tx.send(std::move(ping))) co_return;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const auto steps = elapsed / period + 1;
        timer.expires_at(start + steps * period);
        auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || self->stop_.cancelled());
        if (r.index() == 1) co_return;
      }
    } catch (const std::exception& e) {
      spdlog::debug("progress heartbeat ended: {}", e.what());
    }
  }

  std::string session_id_;
  ProgressStream feed_;
  std::chrono::milliseconds period_;
  platform::CancellationToken stop_;
  std::unique_ptr<platform::TaskOwner> tasks_;
  platform::Sender<Item> tx_;
  platform::Receiver<Item> rx_;
};

}  // namespace

std::shared_ptr<EventStream> single_event_stream(std::string event) {
  return std::make_shared<SingleEvent>(std::move(event));
}

std::shared_ptr<EventStream> live_progress_stream(asio::any_io_executor ex, std::string session_id, ProgressStream feed,
                                                  std::chrono::milliseconds period) {
  auto stream = std::make_shared<LiveProgress>(std::move(session_id), std::move(feed), period);
  stream->start(ex);
  return stream;
}

}  // namespace brelm::agent_runner
