#include <agent_runner/session_cache.hpp>

#include <platform/text.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <chrono>
#include <deque>
#include <unordered_map>

namespace brelm::agent_runner {

namespace {

using Msg = ProgressMessage;
using SteadyClock = std::chrono::steady_clock;

// The elapsed time of a debug line, taken at once but written only when the line is logged.
struct Elapsed {
  std::chrono::nanoseconds ns;
};

Elapsed elapsed(SteadyClock::time_point since) {
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - since)};
}

}  // namespace
}  // namespace brelm::agent_runner

// "12.3µs", "4.56ms", "1.2s".
template <>
struct fmt::formatter<brelm::agent_runner::Elapsed> : fmt::formatter<std::string_view> {
  auto format(const brelm::agent_runner::Elapsed& e, fmt::format_context& ctx) const {
    const auto n = static_cast<double>(e.ns.count());
    if (n < 1e3) return fmt::format_to(ctx.out(), "{}ns", e.ns.count());
    if (n < 1e6) return fmt::format_to(ctx.out(), "{:.1f}µs", n / 1e3);
    if (n < 1e9) return fmt::format_to(ctx.out(), "{:.2f}ms", n / 1e6);
    return fmt::format_to(ctx.out(), "{:.2f}s", n / 1e9);
  }
};

namespace brelm::agent_runner {
namespace {

constexpr std::size_t kLogDataChars = 50;

// A session that held at least this much gives its freed pages back to the system when it goes.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

std::atomic<std::size_t> g_buffers_bytes{0};  // the rings of all sessions
std::atomic<std::size_t> g_streams_bytes{0};  // live messages held unwritten by all streams

// Freed heap memory stays with the process unless trimmed; the big messages themselves are mapped
// (see the runner's allocator settings) and return on free, this catches the rest.
void give_back_freed_memory() { ::malloc_trim(0); }

// The data of a message for a log line, read back from its event: only for lines that are logged.
std::string data_for_log(const ProgressMessage& m) {
  auto j = nlohmann::json::parse(m.json(), nullptr, false);
  return platform::escape_for_log(truncate_for_log(j.is_object() && j.contains("data") ? j["data"] : j));
}

// The request id a turn's start or end names ("data"."request_id"), if any.
std::optional<std::string> request_id_of(const ProgressMessage& m) {
  auto j = nlohmann::json::parse(m.json(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  auto id = data->find("request_id");
  if (id == data->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

std::size_t all_session_buffers_bytes() { return g_buffers_bytes.load(); }
std::size_t all_progress_streams_bytes() { return g_streams_bytes.load(); }

std::string_view to_wire(StreamEndReason r) {
  switch (r) {
    case StreamEndReason::None: break;
    case StreamEndReason::TakenOver: return "taken_over";
    case StreamEndReason::FellBehind: return "fell_behind";
    case StreamEndReason::SessionClosed: return "session_closed";
    case StreamEndReason::Cancelled: return "cancelled";
  }
  return "";
}

std::string truncate_for_log(const nlohmann::json& value) {
  std::string text = value.is_string()
                         ? value.get_ref<const std::string&>()
                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Count characters, not bytes: a UTF-8 continuation byte starts no character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kLogDataChars) return text.substr(0, i) + "... (truncated)";
    ++chars;
  }
  return text;
}

// ---- Shared state ----

// The counters of one stream, shared by the stream and the session's slot.
struct ProgressStream::Shared {
  std::uint64_t id = 0;
  std::weak_ptr<SessionData::Slot> slot;
  std::atomic<std::uint64_t> consumed{0};        // messages the reader has taken
  std::atomic<std::uint64_t> consumed_bytes{0};  // and their bytes
  std::uint64_t sent = 0;                        // under the slot's lock
  std::uint64_t sent_bytes = 0;                  // under the slot's lock
  std::uint64_t replayed = 0;
  std::uint64_t replayed_bytes = 0;
  std::size_t buffer_size = kProgressStreamBufferSize;
  std::atomic<StreamEndReason> reason{StreamEndReason::None};  // set once, when it loses its feed
  platform::QueueDiscard<ProgressMessage> discard;  // empties the stream's queue

  Shared();
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void lose_feed(StreamEndReason r) {
    auto none = StreamEndReason::None;
    reason.compare_exchange_strong(none, r);
  }

  // Live bytes handed to the stream and not yet written; false once it counts no more.
  bool hold(std::size_t bytes) {
    std::lock_guard lock(held_mu);
    if (released_all) return false;
    held += bytes;
    held_view.store(held);
    g_streams_bytes.fetch_add(bytes);
    return true;
  }
  void release(std::size_t bytes) {
    std::lock_guard lock(held_mu);
    if (released_all) return;
    bytes = std::min(bytes, held);
    held -= bytes;
    held_view.store(held);
    g_streams_bytes.fetch_sub(bytes);
  }
  // The stream ends or is dropped: nothing it holds counts any more. Returns what it held.
  std::size_t release_all() {
    std::lock_guard lock(held_mu);
    released_all = true;
    const auto freed = std::exchange(held, 0);
    held_view.store(0);
    g_streams_bytes.fetch_sub(freed);
    return freed;
  }

  std::mutex held_mu;
  std::size_t held = 0;                    // under held_mu
  bool released_all = false;               // under held_mu
  std::atomic<std::size_t> held_view{0};   // held, for choosing which stream to close
};

namespace {

// Every stream that may hold messages, for choosing the one that holds most. An entry is removed
// by its stream's destructor before its members go, so under the lock its fields can be read.
std::mutex g_streams_mu;
std::unordered_map<const ProgressStream::Shared*, std::weak_ptr<ProgressStream::Shared>>& all_streams() {
  static auto* const streams =
      new std::unordered_map<const ProgressStream::Shared*, std::weak_ptr<ProgressStream::Shared>>();
  return *streams;  // never destroyed: streams may end during the program's exit
}

}  // namespace

ProgressStream::Shared::Shared() = default;

ProgressStream::Shared::~Shared() {
  std::lock_guard lock(g_streams_mu);
  all_streams().erase(this);
}

// The ring buffer and the live stream of a session, behind one lock that every push takes.
struct SessionData::Slot {
  std::mutex mu;
  std::deque<Msg> ring;
  std::size_t ring_bytes = 0;  // sum of the ring's byte_size()
  std::uint64_t pushed = 0;     // messages pushed so far; the ring holds the last ring.size()
  std::uint64_t turn_from = 0;  // the number (0-based, in push order) of the latest turn's first
  bool turn_ended = false;      // the latest turn's end message was pushed
  bool turn_open = false;       // the latest turn has begun and its end has not been pushed yet
  bool kept_for_end = false;    // the cleanup kept the entry once for the open turn's end
  // The latest turn's request id, when its acceptance or its start named one: an end that names
  // another belongs to an earlier turn.
  std::optional<std::string> turn_request_id;

  // The ring's messages of the latest turn, oldest first (under mu).
  std::deque<Msg>::const_iterator latest_turn_begin() const {
    const std::uint64_t first = pushed - ring.size();
    const std::uint64_t skip = turn_from > first ? turn_from - first : 0;
    return ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip, ring.size()));
  }
  std::optional<platform::Sender<Msg>> sender;           // the live stream; empty when detached
  std::optional<platform::CancellationToken> token;      // the current stream's token
  std::shared_ptr<ProgressStream::Shared> stream;        // counters of the live stream

  // Detaches the live stream if it is still stream `id`; the sender is dropped after the lock.
  static void detach_if(const std::weak_ptr<Slot>& weak, std::uint64_t id, StreamEndReason reason) {
    auto slot = weak.lock();
    if (!slot) return;
    std::optional<platform::Sender<Msg>> dropped;
    {
      std::lock_guard lock(slot->mu);
      if (slot->stream && slot->stream->id == id) {
        if (reason != StreamEndReason::None) slot->stream->lose_feed(reason);
        dropped = std::move(slot->sender);
        slot->sender.reset();
        slot->stream.reset();
      }
    }
  }
};

// ---- ProgressStream ----

ProgressStream::ProgressStream(platform::Receiver<Msg> rx, platform::CancellationToken token,
                               std::shared_ptr<Shared> shared, std::size_t replayed)
    : rx_(std::move(rx)), token_(std::move(token)), shared_(std::move(shared)), replayed_(replayed) {}

ProgressStream::ProgressStream(ProgressStream&&) noexcept = default;

ProgressStream& ProgressStream::operator=(ProgressStream&& o) noexcept {
  if (this != &o) {
    detach();
    rx_ = std::move(o.rx_);
    token_ = std::move(o.token_);
    shared_ = std::move(o.shared_);
    replayed_ = o.replayed_;
  }
  return *this;
}

ProgressStream::~ProgressStream() { detach(); }

void ProgressStream::detach() {
  if (!shared_) return;
  const auto freed = shared_->release_all();
  SessionData::Slot::detach_if(shared_->slot, shared_->id, StreamEndReason::None);
  shared_.reset();
  { auto queued = std::move(rx_); }  // what it still held goes now
  if (freed >= kTrimAfterBytes) give_back_freed_memory();
}

void ProgressStream::count_taken(const Msg& m) {
  if (!shared_) return;
  shared_->consumed_bytes.fetch_add(m.byte_size());
  shared_->consumed.fetch_add(1);
  if (++taken_ > replayed_) taken_live_unwritten_ += m.byte_size();
}

void ProgressStream::release_written() {
  if (!shared_ || taken_live_unwritten_ == 0) return;
  shared_->release(std::exchange(taken_live_unwritten_, 0));
}

void ProgressStream::enforce_all_streams_bound() {
  // A few rounds at most: each closes one stream, and one round is usually enough.
  for (int round = 0; round < 64 && g_streams_bytes.load() > kAllProgressStreamsBytes; ++round) {
    std::shared_ptr<Shared> victim;
    {
      std::lock_guard lock(g_streams_mu);
      const Shared* most = nullptr;
      std::size_t most_bytes = 0;
      for (const auto& [raw, weak] : all_streams()) {
        const auto bytes = raw->held_view.load();
        if (bytes > most_bytes) {
          most = raw;
          most_bytes = bytes;
        }
      }
      if (most) victim = all_streams()[most].lock();
    }
    if (!victim) return;
    victim->lose_feed(StreamEndReason::FellBehind);
    const auto freed = victim->release_all();
    SessionData::Slot::detach_if(victim->slot, victim->id, StreamEndReason::FellBehind);
    const auto dropped = victim->discard.discard();
    SPDLOG_WARN("⚠️ 所有进度流未送达的消息超过上限，关闭占用最多的进度流: held_bytes={}, dropped_messages={}", freed,
                dropped);
    victim.reset();
    if (freed >= kTrimAfterBytes) give_back_freed_memory();
  }
}

StreamEndReason ProgressStream::end_reason() const {
  return shared_ ? shared_->reason.load() : StreamEndReason::None;
}

boost::asio::awaitable<std::optional<Msg>> ProgressStream::recv() {
  auto m = co_await rx_.recv();
  if (m) count_taken(*m);
  co_return m;
}

std::optional<Msg> ProgressStream::try_recv() {
  auto m = rx_.try_recv();
  if (m) count_taken(*m);
  return m;
}

// ---- SessionData ----

SessionData::SessionData(Private) : slot_(std::make_shared<Slot>()) {}

std::shared_ptr<SessionData> SessionData::create() {
  const auto start = SteadyClock::now();
  SPDLOG_DEBUG("⏱️ [SessionData::new] 开始创建，max_size={}", kSessionBufferSize);
  auto step = SteadyClock::now();
  auto data = std::make_shared<SessionData>(Private{});
  SPDLOG_DEBUG("⏱️ [SessionData::new] 共享状态创建耗时: {}", elapsed(step));
  SPDLOG_DEBUG("⏱️ [SessionData::new] 总创建耗时: {}", elapsed(start));
  return data;
}

SessionData::~SessionData() {
  // Whoever still reads the live stream gets what is queued, then its end and why.
  std::optional<platform::Sender<Msg>> dropped;
  std::deque<Msg> ring;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->stream) slot_->stream->lose_feed(StreamEndReason::SessionClosed);
    dropped = std::move(slot_->sender);
    slot_->sender.reset();
    slot_->stream.reset();
    ring.swap(slot_->ring);
    bytes = std::exchange(slot_->ring_bytes, 0);
    g_buffers_bytes.fetch_sub(bytes);
  }
  ring.clear();
  dropped.reset();
  if (bytes >= kTrimAfterBytes) give_back_freed_memory();
  SPDLOG_DEBUG("🔚 SessionWorker 结束运行");
}

void SessionData::push_message(Msg m) {
  // Released after the lock: the evicted messages (when no stream holds them any more) and a
  // detached stream's sender.
  std::vector<Msg> evicted;
  std::optional<platform::Sender<Msg>> dropped;
  // After the lock: the streams' bound is enforced without holding this session's lock.
  struct BoundCheck {
    bool due = false;
    ~BoundCheck() {
      if (due) ProgressStream::enforce_all_streams_bound();
    }
  } bound;
  // Read before the lock: only a turn's start and end name their request (rare, and small).
  const auto type = m.message_type();
  std::optional<std::string> request_id;
  if (type == shared_types::NotifyMessageType::SessionPromptEnd ||
      type == shared_types::NotifyMessageType::SessionPromptStart) {
    request_id = request_id_of(m);
  }
  std::lock_guard lock(slot_->mu);
  auto& s = *slot_;
  // One end per turn, and it is the turn's last message, whatever races: a cancel's end and then
  // a stop's (or a crash's after a cancel) would otherwise both reach the stream, the second
  // without the turn's request id; an end that names an earlier turn's request is that turn's.
  if (type == shared_types::NotifyMessageType::SessionPromptEnd) {
    if (s.turn_ended) {
      SPDLOG_INFO("⏭️ 本轮对话已有结束消息，忽略重复的结束消息: sub_type={}", m.sub_type());
      return;
    }
    if (request_id && s.turn_request_id && *request_id != *s.turn_request_id) {
      SPDLOG_INFO("⏭️ 结束消息属于较早的一轮对话，忽略: sub_type={}, request_id={}", m.sub_type(),
                  platform::escape_for_log(*request_id));
      return;
    }
    s.turn_ended = true;
    s.turn_open = false;
    s.kept_for_end = false;
  } else if (type != shared_types::NotifyMessageType::SessionPromptStart && s.turn_ended) {
    // Agents report more after their answer (the commands they offer, the usage): that belongs to
    // no turn. It is neither buffered nor streamed, so the turn's end stays its last message.
    SPDLOG_DEBUG("⏭️ 本轮对话已结束，忽略迟到的消息: message_type={}, sub_type={}",
                 shared_types::to_log(type), m.sub_type());
    return;
  }
  // Oldest first, until the new message fits every bound; the new message itself always stays.
  const std::size_t size = m.byte_size();
  while (!s.ring.empty() &&
         (s.ring.size() >= kSessionBufferSize || s.ring_bytes + size > kSessionBufferBytes ||
          g_buffers_bytes.load() + size > kAllSessionBuffersBytes)) {
    const auto freed = s.ring.front().byte_size();
    s.ring_bytes -= freed;
    g_buffers_bytes.fetch_sub(freed);
    evicted.push_back(std::move(s.ring.front()));
    s.ring.pop_front();
  }
  s.ring_bytes += size;
  g_buffers_bytes.fetch_add(size);
  // A prompt's start begins its turn: what came before it belongs to an earlier one.
  if (type == shared_types::NotifyMessageType::SessionPromptStart) {
    s.turn_from = s.pushed;
    s.turn_ended = false;
    s.turn_open = true;
    if (request_id) s.turn_request_id = std::move(request_id);
  }
  ++s.pushed;

  if (!s.sender) {
    if (spdlog::should_log(spdlog::level::info)) {
      SPDLOG_INFO("📭 SSE sender 不存在，跳过实时推送（消息已缓存到 ring buffer）: message_type={}, sub_type={}, data={}",
                   shared_types::to_log(m.message_type()), m.sub_type(), data_for_log(m));
    }
    s.ring.push_back(std::move(m));
    return;
  }
  auto& st = *s.stream;
  const auto consumed = st.consumed.load();
  const auto undelivered = st.sent - std::min(st.sent, consumed);
  const auto replay_left = st.replayed - std::min(st.replayed, consumed);
  const auto live_behind = undelivered - std::min(undelivered, replay_left);
  const auto consumed_bytes = st.consumed_bytes.load();
  const auto undelivered_bytes = st.sent_bytes - std::min(st.sent_bytes, consumed_bytes);
  const auto replay_left_bytes = st.replayed_bytes - std::min(st.replayed_bytes, consumed_bytes);
  const auto live_behind_bytes = undelivered_bytes - std::min(undelivered_bytes, replay_left_bytes);
  bool sent = false;
  // Never waits: a reader that does not keep up loses the stream instead of slowing the agent.
  // One message always fits when nothing live is waiting, however big.
  if (live_behind < st.buffer_size && (live_behind_bytes == 0 || live_behind_bytes + size <= kProgressStreamBacklogBytes)) {
    sent = s.sender->try_send(m);
  }
  if (sent) {
    ++st.sent;
    st.sent_bytes += size;
    st.hold(size);
    bound.due = g_streams_bytes.load() > kAllProgressStreamsBytes;
    s.ring.push_back(std::move(m));
    return;
  }
  st.lose_feed(StreamEndReason::FellBehind);
  if (spdlog::should_log(spdlog::level::warn)) {
    SPDLOG_WARN("⚠️ SSE sender 发送失败，关闭实时推送: message_type={}, sub_type={}, data={}",
                 shared_types::to_log(m.message_type()), m.sub_type(), data_for_log(m));
  }
  s.ring.push_back(std::move(m));
  dropped = std::move(s.sender);
  s.sender.reset();
  s.stream.reset();
}

std::size_t SessionData::message_count() const {
  std::lock_guard lock(slot_->mu);
  return slot_->ring.size();
}

std::size_t SessionData::buffered_bytes() const {
  std::lock_guard lock(slot_->mu);
  return slot_->ring_bytes;
}

std::vector<shared_types::AgentSessionNotifyMessage> SessionData::buffered_messages() const {
  std::vector<Msg> held;
  {
    std::lock_guard lock(slot_->mu);
    held.assign(slot_->ring.begin(), slot_->ring.end());
  }
  std::vector<shared_types::AgentSessionNotifyMessage> out;
  out.reserve(held.size());
  for (const auto& m : held) out.push_back(m.to_message());
  return out;
}

std::vector<shared_types::AgentSessionNotifyMessage> SessionData::latest_turn_messages() const {
  std::vector<Msg> held;
  {
    std::lock_guard lock(slot_->mu);
    held.assign(slot_->latest_turn_begin(), slot_->ring.cend());
  }
  std::vector<shared_types::AgentSessionNotifyMessage> out;
  out.reserve(held.size());
  for (const auto& m : held) out.push_back(m.to_message());
  return out;
}

void SessionData::begin_turn(std::optional<std::string> request_id) {
  std::lock_guard lock(slot_->mu);
  slot_->turn_from = slot_->pushed;
  slot_->turn_ended = false;
  slot_->turn_open = true;
  slot_->kept_for_end = false;
  slot_->turn_request_id = std::move(request_id);
}

bool SessionData::awaits_turn_end() const {
  std::lock_guard lock(slot_->mu);
  return slot_->turn_open;
}

bool SessionData::keep_once_for_turn_end() {
  std::lock_guard lock(slot_->mu);
  if (!slot_->turn_open || slot_->kept_for_end) return false;
  slot_->kept_for_end = true;
  return true;
}

bool SessionData::has_live_connection() const {
  std::lock_guard lock(slot_->mu);
  return slot_->sender.has_value();
}

ProgressStream SessionData::create_new_connection(std::size_t buffer_size) {
  const auto start = SteadyClock::now();
  SPDLOG_DEBUG("⏱️ [create_new_connection] 开始创建连接，buffer_size={}", buffer_size);
  buffer_size = std::max<std::size_t>(buffer_size, 1);

  std::lock_guard connect_lock(connect_mu_);
  auto step = SteadyClock::now();
  platform::CancellationToken token;
  SPDLOG_DEBUG("⏱️ [create_new_connection] CancellationToken创建耗时: {}", elapsed(step));

  step = SteadyClock::now();
  // Room for a full replay plus the allowed live backlog, so the lag check alone decides.
  auto [tx, rx] = platform::make_channel<Msg>(kSessionBufferSize + buffer_size);
  SPDLOG_DEBUG("⏱️ [create_new_connection] mpsc channel创建耗时: {}", elapsed(step));

  step = SteadyClock::now();
  auto shared = std::make_shared<ProgressStream::Shared>();
  shared->id = ++next_stream_id_;
  shared->slot = slot_;
  shared->buffer_size = buffer_size;
  shared->discard = tx.discard_handle();
  {
    std::lock_guard lock(g_streams_mu);
    all_streams().emplace(shared.get(), shared);
  }
  // The token is new and not yet handed out, so the callback cannot run before it is installed.
  auto registration = token.on_cancel([weak = std::weak_ptr<Slot>(slot_), id = shared->id] {
    Slot::detach_if(weak, id, StreamEndReason::Cancelled);
  });

  std::optional<platform::Sender<Msg>> old_sender;
  std::optional<platform::CancellationToken> old_token;
  std::size_t replayed = 0;
  {
    std::lock_guard lock(slot_->mu);
    // Snapshot and registration under the lock every push takes: no gap, no duplicate. Only the
    // latest turn: an earlier one's end would end its caller's reading before its own turn.
    std::uint64_t replayed_bytes = 0;
    for (auto it = slot_->latest_turn_begin(); it != slot_->ring.cend(); ++it) {
      const auto& m = *it;
      tx.try_send(m);
      ++replayed;
      replayed_bytes += m.byte_size();
    }
    shared->sent = replayed;
    shared->replayed = replayed;
    shared->sent_bytes = replayed_bytes;
    shared->replayed_bytes = replayed_bytes;
    if (slot_->stream) slot_->stream->lose_feed(StreamEndReason::TakenOver);
    old_sender = std::exchange(slot_->sender, std::move(tx));
    old_token = std::exchange(slot_->token, token);
    slot_->stream = shared;
  }
  // The previous stream ends after what it holds; its token is cancelled outside the lock
  // because cancel callbacks take it.
  old_sender.reset();
  if (old_token) old_token->cancel();
  registration_ = std::move(registration);
  SPDLOG_DEBUG("⏱️ [create_new_connection] 连接状态设置耗时: {}", elapsed(step));
  SPDLOG_DEBUG("⏱️ [create_new_connection] 总连接创建耗时: {}", elapsed(start));
  return ProgressStream(std::move(rx), std::move(token), std::move(shared), replayed);
}

void SessionData::close_sse_connection(StreamEndReason reason) {
  std::lock_guard connect_lock(connect_mu_);
  std::optional<platform::CancellationToken> token;
  std::optional<platform::Sender<Msg>> sender;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->stream) slot_->stream->lose_feed(reason);
    token = std::move(slot_->token);
    slot_->token.reset();
    sender = std::move(slot_->sender);
    slot_->sender.reset();
    slot_->stream.reset();
  }
  if (token) {
    SPDLOG_INFO("🔌 [SessionData] 主动触发 session 的 cancellation token，关闭SSE连接");
    token->cancel();
  }
  if (sender) {
    SPDLOG_INFO("🔌 [SessionData] 显式关闭channel发送端，让接收端立即断开");
    sender.reset();
  }
}

// ---- SessionCache ----

SessionCache::SessionCache(AgentRegistry& registry) : registry_(registry) {}
SessionCache::~SessionCache() = default;

SessionCache& SESSION_CACHE() {
  static SessionCache* const cache = new SessionCache(AGENT_REGISTRY());  // never destroyed
  return *cache;
}

std::shared_ptr<SessionData> SessionCache::session_cache_get(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<SessionData>, bool> SessionCache::session_cache_entry(
    std::string session_id) {
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) return {it->second, false};
  auto data = SessionData::create();
  sessions_.emplace(std::move(session_id), data);
  return {std::move(data), true};
}

std::optional<std::pair<std::string, std::shared_ptr<SessionData>>>
SessionCache::session_cache_remove(std::string_view session_id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  auto node = sessions_.extract(it);
  return std::pair{std::move(node.key()), std::move(node.mapped())};
}

SessionCache::Orphan SessionCache::session_cache_remove_orphan(std::string_view session_id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  // Registry under the cache's lock: the agent's registration precedes any subscription to its
  // session, so a stream attached now belongs to an agent this check sees.
  if (registry_.has_agent_with_session(session_id)) return {};
  // Under the cache's lock, as for a chat: the end pushed meanwhile finds the entry still here.
  if (it->second->keep_once_for_turn_end()) return {Orphan::Fate::Kept, it->second};
  auto node = sessions_.extract(it);
  return {Orphan::Fate::Removed, std::move(node.mapped())};
}

std::optional<std::pair<std::string, std::shared_ptr<SessionData>>>
SessionCache::session_cache_remove_settled(std::string_view session_id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // Under the cache's lock: the end pushed meanwhile finds the entry either still here or settled.
  if (it->second->awaits_turn_end()) {
    SPDLOG_INFO("⏳ session 的本轮对话尚待结束消息，保留其缓存: session_id={}", platform::escape_for_log(session_id));
    return std::nullopt;
  }
  auto node = sessions_.extract(it);
  return std::pair{std::move(node.key()), std::move(node.mapped())};
}

std::optional<ProgressStream> SessionCache::open_stream(std::string_view session_id, std::size_t buffer_size) {
  // Under the shared lock: removal (exclusive) waits, so the entry subscribed to is the one in
  // the cache, and its later removal ends the stream with a reason.
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->create_new_connection(buffer_size);
}

std::vector<std::string> SessionCache::session_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, _] : sessions_) ids.push_back(id);
  return ids;
}

std::size_t SessionCache::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void SessionCache::push_session_update_with_project(std::string_view project_id,
                                                    std::string_view session_id,
                                                    shared_types::SessionNotifyEvent event) {
  const auto cleared = ensure_project_session(project_id, session_id);
  if (cleared != 0) {
    SPDLOG_INFO(
        "📝 [push_session_update_with_project] 检测到session变化，已清理 {} 条旧消息: project_id={}, new_session_id={}",
        cleared, project_id, session_id);
  }
  push_session_update(session_id, std::move(event));
}

std::size_t SessionCache::ensure_project_session(std::string_view project_id,
                                                 std::string_view session_id) {
  const auto current = registry_.session_of_project(project_id);
  if (!current) {
    SPDLOG_INFO("🆕 Project session 首次出现: project_id={}, session_id={}", project_id, session_id);
    return 0;
  }
  if (*current == session_id) {
    SPDLOG_DEBUG("📋 Project session映射未变化: project_id={}, session_id={}", project_id,
                  session_id);
    return 0;
  }
  // The project's agent holds another session: this event is a late one of an agent the project
  // has left (stopped while it started, or replaced). No switch: the live session keeps its entry,
  // its stream and the project's mapping; the event goes to its own session only.
  if (registry_.holds_another_session(project_id, session_id)) {
    SPDLOG_INFO("⏭️ 事件来自项目已离开的 Agent，不切换 session: project_id={}, session_id={}, 当前 session={}",
                project_id, session_id, *current);
    return 0;
  }
  const std::string& old = *current;
  SPDLOG_INFO("🔄 检测到Project session变化: project_id={}, old_session_id={}, new_session_id={}",
               project_id, old, session_id);
  std::size_t cleared = 0;
  if (auto removed = session_cache_remove(old)) {
    // The old session's data is released here, before the mapping moves on.
    auto data = std::move(removed->second);
    data->close_sse_connection();
    SPDLOG_INFO("🔌 [ensure_project_session] 已关闭旧 session SSE 连接: old_session_id={}", old);
    data.reset();
    cleared = 1;
  }
  registry_.update_session_mapping(project_id, session_id);
  if (cleared == 1) {
    SPDLOG_INFO(
        "🧹 已清理旧session数据并更新映射: project_id={}, old_session_id={}, new_session_id={}, cleared_count={}",
        project_id, old, session_id, cleared);
  } else {
    SPDLOG_INFO("📝 已更新Project session映射: project_id={}, old_session_id={}, new_session_id={}",
                 project_id, old, session_id);
  }
  return cleared;
}

namespace {

std::shared_ptr<SessionData> entry_for_push(SessionCache& cache, std::shared_mutex& mu,
                                            std::map<std::string, std::shared_ptr<SessionData>, std::less<>>& sessions,
                                            std::string_view session_id) {
  std::shared_ptr<SessionData> data = cache.session_cache_get(session_id);  // shared lock: the usual case
  if (!data) {
    std::unique_lock lock(mu);
    if (auto it = sessions.find(session_id); it != sessions.end()) {
      data = it->second;
    } else {
      data = SessionData::create();
      sessions.emplace(std::string(session_id), data);
      SPDLOG_INFO("📦 [push_session_update] SESSION_CACHE 自动创建: session_id={}", session_id);
    }
  }
  return data;
}

}  // namespace

void SessionCache::begin_turn(std::string_view session_id, std::optional<std::string> request_id) {
  entry_for_push(*this, mu_, sessions_, session_id)->begin_turn(std::move(request_id));
  SPDLOG_DEBUG("📍 新一轮对话开始: session_id={}", session_id);
}

void SessionCache::push_rendered_update_with_project(std::string_view project_id,
                                                     const shared_types::RenderedSessionUpdate& update) {
  const std::string_view session_id = update.session_id;
  const auto cleared = ensure_project_session(project_id, session_id);
  if (cleared != 0) {
    SPDLOG_INFO(
        "📝 [push_session_update_with_project] 检测到session变化，已清理 {} 条旧消息: project_id={}, new_session_id={}",
        cleared, project_id, session_id);
  }
  std::shared_ptr<SessionData> data = entry_for_push(*this, mu_, sessions_, session_id);
  ProgressMessage m(update, shared_types::system_now());
  SPDLOG_DEBUG("📥 推送消息到缓存: session_id={}, message_type={}, sub_type={}", session_id,
                shared_types::to_log(m.message_type()), m.sub_type());
  data->push_message(std::move(m));
}

void SessionCache::push_session_update(std::string_view session_id, shared_types::SessionNotifyEvent event) {
  std::shared_ptr<SessionData> data = entry_for_push(*this, mu_, sessions_, session_id);
  // Serialised here, once: the ring and the stream share this one event.
  ProgressMessage m(shared_types::AgentSessionNotifyMessage::from_event(std::move(event)));
  SPDLOG_DEBUG("📥 推送消息到缓存: session_id={}, message_type={}, sub_type={}", session_id,
                shared_types::to_log(m.message_type()), m.sub_type());
  data->push_message(std::move(m));
}

}  // namespace brelm::agent_runner
