#pragma once
// Per protocol session: the last 1,000 progress messages (and at most 64 MiB of them) and at most
// one live progress stream.
//
// Pushes are synchronous and never wait on a reader: a message is serialised once into its event
// (ProgressMessage), appended to the session's ring buffer and offered to the live stream without
// waiting, under one short per-session lock. Ring and stream share the one serialised message.
// A new stream first receives the buffered messages of the session's latest turn (from its prompt
// start; a turn begins when its chat request is accepted), then every later message, with no gap
// and no duplicate, because its snapshot and its registration happen under that same lock. No
// earlier turn is replayed: a caller that stops at the first end meets its own turn's end. A stream that
// loses its feed (taken over by a newer one, 1,000 live messages or 64 MiB behind, its token
// cancelled, or its session closed) ends after delivering what it already holds, and tells why.
// All streams together hold at most 256 MiB of live messages not yet written: beyond that the one
// that holds most falls behind at once, and what it holds is dropped rather than delivered.
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/progress_message.hpp>
#include <platform/cancellation.hpp>
#include <platform/channel.hpp>
#include <shared_types/agent_session_notify.hpp>

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::agent_runner {

inline constexpr std::size_t kSessionBufferSize = 1000;         // ring buffer per session
inline constexpr std::size_t kProgressStreamBufferSize = 1000;  // live backlog per stream
// Byte bounds: a few big messages must not hold hundreds of megabytes. The oldest go first.
inline constexpr std::size_t kSessionBufferBytes = std::size_t{64} << 20;         // ring, per session
inline constexpr std::size_t kAllSessionBuffersBytes = std::size_t{256} << 20;    // rings, all sessions
inline constexpr std::size_t kProgressStreamBacklogBytes = std::size_t{64} << 20; // live backlog per stream
// Live messages handed to streams and not yet written to their readers, all streams together:
// beyond it, the stream that holds most is closed (fell_behind) and what it holds is dropped.
inline constexpr std::size_t kAllProgressStreamsBytes = std::size_t{256} << 20;

// Bytes held by the ring buffers of all sessions of the process.
std::size_t all_session_buffers_bytes();
// Bytes of live messages that all progress streams of the process hold unwritten.
std::size_t all_progress_streams_bytes();

// Why a stream lost its feed.
enum class StreamEndReason : std::uint8_t {
  None,           // it has not (or its reader let go of it)
  TakenOver,      // a newer stream of the same session replaced it
  FellBehind,     // its reader fell too far behind the live messages
  SessionClosed,  // the session's entry was removed: switched, cancelled, cleaned up or stopped
  Cancelled,      // its token was cancelled
};
// "taken_over", "fell_behind", "session_closed", "cancelled" ("" for None).
std::string_view to_wire(StreamEndReason r);

// The data of a message for a log line: a string's own text, else compact JSON; cut to 50
// characters (not bytes) followed by "... (truncated)".
std::string truncate_for_log(const nlohmann::json& value);

// The receiving side of one progress stream. Yields the replayed messages, then live ones, then
// nullopt once the stream has lost its feed and everything it holds was delivered. Dropping it
// detaches the stream from its session.
class ProgressStream {
 public:
  ProgressStream(ProgressStream&&) noexcept;
  ProgressStream& operator=(ProgressStream&&) noexcept;
  ProgressStream(const ProgressStream&) = delete;
  ProgressStream& operator=(const ProgressStream&) = delete;
  ~ProgressStream();

  boost::asio::awaitable<std::optional<ProgressMessage>> recv();
  std::optional<ProgressMessage> try_recv();
  // What was taken so far has been written to the reader: it no longer counts as held.
  void release_written();
  // Waits until a message can be taken (true) or the stream has ended and holds nothing (false);
  // takes nothing, so it may be raced against a timer.
  boost::asio::awaitable<bool> ready() { return rx_.ready(); }

  // Cancelling it ends the stream (after what it holds is delivered).
  const platform::CancellationToken& token() const { return token_; }
  // How many buffered messages were replayed at the start.
  std::size_t replayed() const { return replayed_; }
  // Why the stream lost its feed; None while it has it.
  StreamEndReason end_reason() const;

  // The stream's counters, shared with its session's slot (this file's own business).
  struct Shared;

 private:
  friend class SessionData;
  ProgressStream(platform::Receiver<ProgressMessage> rx, platform::CancellationToken token,
                 std::shared_ptr<Shared> shared, std::size_t replayed);
  void detach();
  void count_taken(const ProgressMessage& m);
  // Closes the streams that hold most until all hold no more than their bound.
  static void enforce_all_streams_bound();

  platform::Receiver<ProgressMessage> rx_;
  platform::CancellationToken token_;
  std::shared_ptr<Shared> shared_;
  std::size_t replayed_ = 0;
  std::size_t taken_ = 0;                // messages taken, replayed ones included
  std::size_t taken_live_unwritten_ = 0;  // bytes of live ones taken since the last release
};

// One session's entry: the ring buffer and the live stream slot.
class SessionData {
  struct Private {};

 public:
  // SessionData::new.
  static std::shared_ptr<SessionData> create();
  explicit SessionData(Private);
  ~SessionData();
  SessionData(const SessionData&) = delete;
  SessionData& operator=(const SessionData&) = delete;

  // Buffers the message (dropping the oldest beyond 1,000 messages or the byte bounds; the newest
  // is always kept) and offers it to the live stream without waiting; a stream that cannot take it
  // is detached.
  void push_message(ProgressMessage m);
  void push_message(const shared_types::AgentSessionNotifyMessage& m) { push_message(ProgressMessage(m)); }
  std::size_t message_count() const;
  // Bytes of the buffered messages' events.
  std::size_t buffered_bytes() const;
  // The buffered messages, read back from their events (for tests and diagnostics).
  std::vector<shared_types::AgentSessionNotifyMessage> buffered_messages() const;
  // The buffered messages of the latest turn only, read back from their events.
  std::vector<shared_types::AgentSessionNotifyMessage> latest_turn_messages() const;

  // A chat request for this session was accepted: its turn begins here, and nothing buffered
  // before is replayed any more. Called before the prompt reaches the agent, so the turn's own
  // start is never cut off; that start, when it comes, marks the turn's beginning again.
  // A turn has one end, its last message: a second end is dropped, and so is an end naming
  // another request than `request_id` (an earlier turn's, late) and whatever the agent sends
  // after the end until the next turn begins.
  void begin_turn(std::optional<std::string> request_id = std::nullopt);
  // The latest turn has begun (accepted or started) and its end has not come yet.
  bool awaits_turn_end() const;
  // True once per open turn, while it awaits its end: the cleanup keeps the entry that once.
  bool keep_once_for_turn_end();

  // Opens the session's new progress stream; the previous one is detached and its token
  // cancelled. `buffer_size` bounds how many live messages the stream may fall behind.
  ProgressStream create_new_connection(std::size_t buffer_size = kProgressStreamBufferSize);
  // Cancels the current stream's token and detaches it.
  void close_sse_connection(StreamEndReason reason = StreamEndReason::SessionClosed);
  bool has_live_connection() const;

 private:
  friend class ProgressStream;
  struct Slot;
  std::shared_ptr<Slot> slot_;  // shared with the streams' cancel callbacks
  std::mutex connect_mu_;       // serialises connect and close (never taken by pushes)
  std::uint64_t next_stream_id_ = 0;  // under connect_mu_
  std::optional<platform::CancellationToken::Registration> registration_;  // under connect_mu_
};

class SessionCache {
 public:
  explicit SessionCache(AgentRegistry& registry);
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The stored handle, or nullptr.
  std::shared_ptr<SessionData> session_cache_get(std::string_view session_id) const;
  // The entry for the id: the stored handle (created = false), or a new SessionData inserted in
  // the same step (created = true).
  std::pair<std::shared_ptr<SessionData>, bool> session_cache_entry(std::string session_id);
  // Removes the entry; the caller drops the returned pair.
  std::optional<std::pair<std::string, std::shared_ptr<SessionData>>> session_cache_remove(
      std::string_view session_id);
  // The cleanup's removal of an entry no registered agent holds, judged under the cache's lock, so
  // an agent registered since the caller looked keeps its entry and its stream. An orphan whose
  // turn awaits its end is kept for one cycle: a stopped turn's end comes a moment after its agent
  // has left the registry, and belongs on the stream that watched the turn. One whose end never
  // comes goes at the next cycle.
  struct Orphan {
    enum class Fate : std::uint8_t { None, Removed, Kept };
    Fate fate = Fate::None;  // None: no entry, or not an orphan
    std::shared_ptr<SessionData> data;
  };
  Orphan session_cache_remove_orphan(std::string_view session_id);
  // Removes the entry unless its latest turn still awaits its end: a turn whose agent was stopped
  // ends a moment later, and that end belongs on the stream that watched the turn. Such an entry is
  // left to the cleanup.
  std::optional<std::pair<std::string, std::shared_ptr<SessionData>>> session_cache_remove_settled(
      std::string_view session_id);
  // Opens a new stream on the entry that is in the cache at this moment (nullopt if none): an
  // entry removed meanwhile cannot be subscribed to, so a stream never hangs on a dropped entry.
  std::optional<ProgressStream> open_stream(std::string_view session_id,
                                            std::size_t buffer_size = kProgressStreamBufferSize);
  std::vector<std::string> session_ids() const;
  std::size_t size() const;
  // A chat request for the session was accepted (SessionData::begin_turn), the entry made if none.
  void begin_turn(std::string_view session_id, std::optional<std::string> request_id = std::nullopt);

  // The notifiers' push path: notices a project's switch to a new session (removing the old
  // session's entry and closing its stream), then buffers and forwards the event's message. An
  // event of an agent the project has left (its entry holds another session) is no switch.
  void push_session_update_with_project(std::string_view project_id, std::string_view session_id,
                                        shared_types::SessionNotifyEvent event);
  // Returns how many old cache entries were removed (0 or 1).
  std::size_t ensure_project_session(std::string_view project_id, std::string_view session_id);
  void push_session_update(std::string_view session_id, shared_types::SessionNotifyEvent event);
  // The same push for an update rendered from the agent's line.
  void push_rendered_update_with_project(std::string_view project_id,
                                         const shared_types::RenderedSessionUpdate& update);

  AgentRegistry& registry() const { return registry_; }

 private:
  AgentRegistry& registry_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SessionData>, std::less<>> sessions_;
};

// The process-wide cache (bound to AGENT_REGISTRY): created on first use, never destroyed.
SessionCache& SESSION_CACHE();

}  // namespace brelm::agent_runner
