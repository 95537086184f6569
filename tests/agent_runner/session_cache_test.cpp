#include <agent_runner/session_cache.hpp>

#include "support/agent_info.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace brelm::agent_runner {
namespace {

using namespace std::chrono_literals;
using shared_types::NotifyMessageType;
namespace events = shared_types::session_notify_event;

shared_types::AgentSessionNotifyMessage msg(std::int64_t seq, std::string session = "s") {
  return shared_types::AgentSessionNotifyMessage{
      .session_id = std::move(session),
      .message_type = NotifyMessageType::AgentSessionUpdate,
      .sub_type = "agent_message_chunk",
      .data = nlohmann::json{{"seq", seq}},
      .timestamp = std::chrono::system_clock::now(),
  };
}

std::int64_t seq_of(const shared_types::AgentSessionNotifyMessage& m) { return m.data.at("seq").get<std::int64_t>(); }
std::int64_t seq_of(const ProgressMessage& m) { return seq_of(m.to_message()); }

// Everything a stream yields without waiting, and whether it has ended.
struct Drained {
  std::vector<std::int64_t> seqs;
  bool ended = false;
};

// Reads a stream to its current end on an io_context of its own.
Drained drain(ProgressStream& stream, bool until_end) {
  boost::asio::io_context io;
  Drained out;
  auto fut = boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          if (!until_end) {
            auto m = stream.try_recv();
            if (!m) co_return;
            out.seqs.push_back(seq_of(*m));
            continue;
          }
          auto m = co_await stream.recv();
          if (!m) {
            out.ended = true;
            co_return;
          }
          out.seqs.push_back(seq_of(*m));
        }
      },
      boost::asio::use_future);
  io.run();
  fut.get();
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to_inclusive) {
  std::vector<std::int64_t> v;
  for (auto i = from; i <= to_inclusive; ++i) v.push_back(i);
  return v;
}

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::err); }
};

TEST(TruncateForLogTest, CutsCharactersNotBytes) {
  const std::string sixty(60, 'a');
  const std::string fifty_multibyte = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "汉";
    return s;
  }();
  const std::pair<nlohmann::json, std::string> cases[] = {
      {"hello", "hello"},  // a string logs its own text, without JSON quotes
      {sixty, std::string(50, 'a') + "... (truncated)"},
      {fifty_multibyte, fifty_multibyte},
      {fifty_multibyte + "x", fifty_multibyte + "... (truncated)"},
      {nlohmann::json{{"k", 1}}, "{\"k\":1}"},
      {nlohmann::json{{"text", sixty}}, ("{\"text\":\"" + sixty).substr(0, 50) + "... (truncated)"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(truncate_for_log(value), expected);
}

// ---- Ring buffer ----

TEST_F(SessionCacheTest, TheThousandAndFirstMessageEvictsTheFirst) {
  auto session = SessionData::create();
  for (int i = 0; i < 1000; ++i) session->push_message(msg(i));
  EXPECT_EQ(session->message_count(), 1000u);
  session->push_message(msg(1000));
  EXPECT_EQ(session->message_count(), 1000u);
  auto buffered = session->buffered_messages();
  EXPECT_EQ(seq_of(buffered.front()), 1);
  EXPECT_EQ(seq_of(buffered.back()), 1000);
}

TEST_F(SessionCacheTest, BufferedBytesFollowPushesAndEvictions) {
  auto session = SessionData::create();
  std::size_t expected = 0, first = 0;
  for (int i = 0; i < 1000; ++i) {
    const ProgressMessage m(msg(i));
    if (i == 0) first = m.byte_size();
    expected += m.byte_size();
    session->push_message(m);
  }
  EXPECT_EQ(session->buffered_bytes(), expected);
  const ProgressMessage last(msg(100000));
  session->push_message(last);
  EXPECT_EQ(session->buffered_bytes(), expected - first + last.byte_size());
}

// ---- Streams ----

// The ring and the stream hold the one event serialised at the push, not copies of it.
TEST_F(SessionCacheTest, StreamAndReplayCarryThePushedEventItself) {
  auto session = SessionData::create();
  const ProgressMessage before(msg(0));
  session->push_message(before);
  auto stream = session->create_new_connection();
  const ProgressMessage live(msg(1));
  session->push_message(live);
  auto replayed = stream.try_recv();
  auto got = stream.try_recv();
  ASSERT_TRUE(replayed && got);
  EXPECT_EQ(replayed->frame().data(), before.frame().data());
  EXPECT_EQ(got->frame().data(), live.frame().data());
}

TEST_F(SessionCacheTest, NewStreamReplaysTheBufferThenCarriesLiveMessagesInOrder) {
  auto session = SessionData::create();
  for (int i = 0; i < 5; ++i) session->push_message(msg(i));
  auto stream = session->create_new_connection();
  EXPECT_EQ(stream.replayed(), 5u);
  for (int i = 5; i < 8; ++i) session->push_message(msg(i));
  EXPECT_EQ(drain(stream, false).seqs, range(0, 7));
  EXPECT_TRUE(session->has_live_connection());
}

shared_types::AgentSessionNotifyMessage turn_msg(std::int64_t seq, NotifyMessageType type) {
  auto m = msg(seq);
  m.message_type = type;
  m.sub_type = type == NotifyMessageType::SessionPromptStart ? "prompt_start"
               : type == NotifyMessageType::SessionPromptEnd ? "end_turn"
                                                              : "agent_message_chunk";
  return m;
}

std::vector<std::int64_t> seqs_of(const std::vector<shared_types::AgentSessionNotifyMessage>& ms) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) out.push_back(seq_of(m));
  return out;
}

// A stream replays the latest turn only: from its start, or from the chat's acceptance while its
// start has not come; the buffer itself keeps every turn's messages.
TEST_F(SessionCacheTest, ReplayCarriesTheLatestTurnOnly) {
  using enum NotifyMessageType;
  auto session = SessionData::create();
  session->push_message(turn_msg(0, SessionPromptStart));
  session->push_message(turn_msg(1, AgentSessionUpdate));
  session->push_message(turn_msg(2, SessionPromptEnd));
  EXPECT_EQ(seqs_of(session->latest_turn_messages()), range(0, 2));

  // The second chat is accepted: nothing of the first turn is replayed any more.
  session->begin_turn();
  EXPECT_TRUE(session->latest_turn_messages().empty());
  {
    auto stream = session->create_new_connection();
    EXPECT_EQ(stream.replayed(), 0u);
    session->push_message(turn_msg(3, AgentSessionUpdate));  // a late word of the first turn
    session->push_message(turn_msg(4, SessionPromptStart));
    EXPECT_EQ(drain(stream, false).seqs, range(3, 4));  // live, as it came
  }
  session->push_message(turn_msg(5, AgentSessionUpdate));
  auto stream = session->create_new_connection();
  EXPECT_EQ(drain(stream, false).seqs, range(4, 5));
  EXPECT_EQ(seqs_of(session->latest_turn_messages()), range(4, 5));
  EXPECT_EQ(seqs_of(session->buffered_messages()), range(0, 5));

  // A turn longer than the buffer replays what is left of it.
  for (int i = 6; i < 1300; ++i) session->push_message(turn_msg(i, AgentSessionUpdate));
  auto late = session->create_new_connection();
  EXPECT_EQ(drain(late, false).seqs, range(300, 1299));
}

// One end per turn, whatever races: a cancel's end and then a stop's (or both at once) reach the
// buffer and the stream once. The next turn, accepted or started, has its own end again.
TEST_F(SessionCacheTest, EachTurnEndsOnceWhateverRaces) {
  using enum NotifyMessageType;
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  session->push_message(turn_msg(0, SessionPromptStart));
  session->push_message(turn_msg(1, SessionPromptEnd));  // the cancel's, with the turn's request id
  session->push_message(turn_msg(2, SessionPromptEnd));  // the stop's: the agent ended while idle
  EXPECT_EQ(drain(stream, false).seqs, range(0, 1));
  EXPECT_EQ(seqs_of(session->latest_turn_messages()), range(0, 1));

  session->begin_turn();  // the next chat is accepted
  session->push_message(turn_msg(3, SessionPromptEnd));  // its agent was stopped before it started
  session->push_message(turn_msg(4, SessionPromptEnd));
  session->push_message(turn_msg(5, SessionPromptStart));  // a turn that started anew ends anew
  session->push_message(turn_msg(6, SessionPromptEnd));
  session->push_message(turn_msg(7, SessionPromptEnd));
  EXPECT_EQ(drain(stream, false).seqs, (std::vector<std::int64_t>{3, 5, 6}));
  EXPECT_EQ(seqs_of(session->buffered_messages()), (std::vector<std::int64_t>{0, 1, 3, 5, 6}));
}

// The end is the turn's last message, in the buffer and on the stream: what an agent sends after
// its answer (the commands it offers, its usage) belongs to no turn and is dropped, until the next
// turn begins; and an end that names an earlier request than the turn's is that earlier turn's.
TEST_F(SessionCacheTest, ATurnsEndIsItsLastMessage) {
  using enum NotifyMessageType;
  auto with_request = [](shared_types::AgentSessionNotifyMessage m, const char* request_id) {
    m.data["request_id"] = request_id;
    return m;
  };
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  session->begin_turn("r1");
  session->push_message(with_request(turn_msg(0, SessionPromptStart), "r1"));
  session->push_message(turn_msg(1, AgentSessionUpdate));
  session->push_message(with_request(turn_msg(2, SessionPromptEnd), "r1"));
  session->push_message(turn_msg(3, AgentSessionUpdate));  // available_commands_update, after the answer
  session->push_message(turn_msg(4, AgentSessionUpdate));  // a usage update
  EXPECT_EQ(drain(stream, false).seqs, range(0, 2));
  EXPECT_EQ(seqs_of(session->latest_turn_messages()), range(0, 2));

  session->begin_turn("r2");  // the next chat is accepted
  session->push_message(with_request(turn_msg(5, SessionPromptEnd), "r1"));  // the first turn's, late
  session->push_message(turn_msg(6, AgentSessionUpdate));
  session->push_message(with_request(turn_msg(7, SessionPromptEnd), "r2"));
  session->push_message(turn_msg(8, AgentSessionUpdate));
  EXPECT_EQ(drain(stream, false).seqs, (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(seqs_of(session->latest_turn_messages()), (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(seqs_of(session->buffered_messages()), (std::vector<std::int64_t>{0, 1, 2, 6, 7}));
}

TEST_F(SessionCacheTest, ReplayAfterEvictionStartsAtTheOldestBufferedMessage) {
  auto session = SessionData::create();
  for (int i = 0; i < 1200; ++i) session->push_message(msg(i));
  auto stream = session->create_new_connection();
  session->push_message(msg(1200));
  EXPECT_EQ(drain(stream, false).seqs, range(200, 1200));
}

TEST_F(SessionCacheTest, SlowReaderIsDetachedAfterFallingAThousandLiveMessagesBehind) {
  auto session = SessionData::create();
  for (int i = 0; i < 10; ++i) session->push_message(msg(i));
  auto stream = session->create_new_connection();  // 10 replayed, not yet read
  for (int i = 10; i < 1010; ++i) session->push_message(msg(i));
  EXPECT_TRUE(session->has_live_connection()) << "1,000 live messages behind is still allowed";
  session->push_message(msg(1010));
  EXPECT_FALSE(session->has_live_connection());
  session->push_message(msg(1011));  // buffered only

  // The stream delivers everything it holds, then ends instead of living on.
  auto got = drain(stream, true);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.seqs, range(0, 1009));
  EXPECT_EQ(session->message_count(), 1000u);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Messages of 1 MiB, serialised once for every test that needs many (a copy shares the bytes).
const std::vector<ProgressMessage>& megabyte_messages() {
  static const auto* all = [] {
    auto* v = new std::vector<ProgressMessage>;
    for (int i = 0; i < 80; ++i) {
      auto m = msg(i);
      m.data["pad"] = std::string(kMiB, 'x');
      v->emplace_back(m);
    }
    return v;
  }();
  return *all;
}

// Which of megabyte_messages() a message is.
std::int64_t index_of(const ProgressMessage& m) {
  const auto& all = megabyte_messages();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].owner() == m.owner()) return static_cast<std::int64_t>(i);
  }
  return -1;
}

TEST_F(SessionCacheTest, BufferIsBoundedByBytesOldestFirstAndTheNewestAlwaysStays) {
  auto session = SessionData::create();
  // 80 messages of 1 MiB: far under 1,000, far over 64 MiB.
  for (const auto& m : megabyte_messages()) session->push_message(m);
  EXPECT_LE(session->buffered_bytes(), kSessionBufferBytes);
  EXPECT_GT(session->buffered_bytes(), kSessionBufferBytes - 2 * kMiB);
  EXPECT_LE(all_session_buffers_bytes(), kAllSessionBuffersBytes);
  // What is left is the newest ones, in order: the stream of a new subscriber replays them.
  auto stream = session->create_new_connection();
  std::vector<std::int64_t> kept;
  while (auto m = stream.try_recv()) kept.push_back(index_of(*m));
  EXPECT_EQ(kept.size(), 63u);
  EXPECT_EQ(kept, range(80 - static_cast<std::int64_t>(kept.size()), 79));

  // One message over the bound on its own replaces everything; it is not dropped.
  auto huge = msg(1000);
  huge.data["pad"] = std::string(kSessionBufferBytes, 'x');
  session->push_message(huge);
  EXPECT_EQ(session->message_count(), 1u);
  EXPECT_GT(session->buffered_bytes(), kSessionBufferBytes);
}

// Evicted messages and an ended session's buffer are freed, not kept by anything.
TEST_F(SessionCacheTest, EvictedMessagesAndEndedSessionsHoldNoMemory) {
  const auto before = all_session_buffers_bytes();
  auto session = SessionData::create();
  std::vector<std::weak_ptr<const void>> held;
  for (int i = 0; i < 70; ++i) {
    ProgressMessage m(msg(i));
    held.push_back(m.owner());
    session->push_message(std::move(m));
    session->push_message(megabyte_messages()[static_cast<std::size_t>(i)]);
  }
  EXPECT_TRUE(held.front().expired()) << "evicted, and no stream holds it";
  EXPECT_FALSE(held.back().expired());

  auto stream = session->create_new_connection();
  EXPECT_GT(all_session_buffers_bytes(), before);
  session.reset();
  EXPECT_EQ(all_session_buffers_bytes(), before);
  std::size_t got = 0;
  while (stream.try_recv()) ++got;  // the reader still gets what it was handed
  EXPECT_GT(got, 0u);
  EXPECT_EQ(stream.end_reason(), StreamEndReason::SessionClosed);
  for (const auto& w : held) EXPECT_TRUE(w.expired());
}

TEST_F(SessionCacheTest, SlowReaderIsDetachedAfterFallingBehindByBytes) {
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  std::size_t pushed = 0;
  const auto& all = megabyte_messages();
  while (session->has_live_connection() && pushed < all.size()) session->push_message(all[pushed++]);
  EXPECT_LT(pushed, 70u) << "64 MiB of live messages behind is the limit";
  std::vector<std::int64_t> got;
  while (auto m = stream.try_recv()) got.push_back(index_of(*m));
  EXPECT_EQ(got, range(0, static_cast<std::int64_t>(pushed) - 2));
  EXPECT_EQ(stream.end_reason(), StreamEndReason::FellBehind);
}

// Every way a stream loses its feed leaves the reason its reader reports.
TEST_F(SessionCacheTest, EachWayOfLosingTheFeedStatesItsReason) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<SessionData>&, ProgressStream&)> lose;
    StreamEndReason reason;
  };
  std::optional<ProgressStream> newer;
  const Case cases[] = {
      {"takeover", [&](auto& s, auto&) { newer.emplace(s->create_new_connection()); }, StreamEndReason::TakenOver},
      {"token", [](auto&, auto& st) { st.token().cancel(); }, StreamEndReason::Cancelled},
      {"close", [](auto& s, auto&) { s->close_sse_connection(); }, StreamEndReason::SessionClosed},
      {"session gone", [](auto& s, auto&) { s.reset(); }, StreamEndReason::SessionClosed},
      {"behind", [](auto& s, auto&) { for (int i = 0; i < 1001; ++i) s->push_message(msg(i)); },
       StreamEndReason::FellBehind},
  };
  for (const auto& c : cases) {
    auto session = SessionData::create();
    auto stream = session->create_new_connection();
    EXPECT_EQ(stream.end_reason(), StreamEndReason::None);
    c.lose(session, stream);
    EXPECT_TRUE(drain(stream, true).ended) << c.name;
    EXPECT_EQ(stream.end_reason(), c.reason) << c.name;
    newer.reset();
  }
}

TEST_F(SessionCacheTest, ReaderThatConsumedTheReplayMayStillFallAThousandBehind) {
  auto session = SessionData::create();
  for (int i = 0; i < 300; ++i) session->push_message(msg(i));
  auto stream = session->create_new_connection();
  EXPECT_EQ(drain(stream, false).seqs.size(), 300u);
  for (int i = 300; i < 1300; ++i) session->push_message(msg(i));
  EXPECT_TRUE(session->has_live_connection());
  session->push_message(msg(1300));
  EXPECT_FALSE(session->has_live_connection());
}

TEST_F(SessionCacheTest, SecondSubscriberTakesOverAndTheFirstStreamEnds) {
  auto session = SessionData::create();
  auto first = session->create_new_connection();
  session->push_message(msg(0));
  auto second = session->create_new_connection();
  EXPECT_TRUE(first.token().is_cancelled());
  EXPECT_FALSE(second.token().is_cancelled());
  session->push_message(msg(1));

  auto a = drain(first, true);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.seqs, range(0, 0));
  EXPECT_EQ(drain(second, false).seqs, range(0, 1));
  EXPECT_TRUE(session->has_live_connection());
}

TEST_F(SessionCacheTest, CancellingTheTokenEndsTheStreamAfterWhatItHolds) {
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  session->push_message(msg(0));
  session->push_message(msg(1));
  stream.token().cancel();
  EXPECT_FALSE(session->has_live_connection());
  session->push_message(msg(2));
  auto got = drain(stream, true);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.seqs, range(0, 1));
}

TEST_F(SessionCacheTest, CloseSseConnectionCancelsAndEndsTheStream) {
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  session->push_message(msg(0));
  session->close_sse_connection();
  EXPECT_TRUE(stream.token().is_cancelled());
  EXPECT_FALSE(session->has_live_connection());
  auto got = drain(stream, true);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.seqs, range(0, 0));
  session->close_sse_connection();  // nothing left to close
}

TEST_F(SessionCacheTest, DroppingTheStreamDetachesIt) {
  auto session = SessionData::create();
  { auto stream = session->create_new_connection(); }
  EXPECT_FALSE(session->has_live_connection());
  session->push_message(msg(0));
  EXPECT_EQ(session->message_count(), 1u);
}

TEST_F(SessionCacheTest, StreamEndsWhenItsSessionIsGone) {
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  session->push_message(msg(0));
  session.reset();
  auto got = drain(stream, true);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.seqs, range(0, 0));
}

// A reader waiting in recv() on one thread is woken by a push from another.
TEST_F(SessionCacheTest, WaitingReaderWakesForALivePush) {
  auto session = SessionData::create();
  auto stream = session->create_new_connection();
  boost::asio::io_context io;
  std::atomic<bool> waiting{false};
  auto fut = boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> boost::asio::awaitable<std::optional<ProgressMessage>> {
        waiting = true;
        co_return co_await stream.recv();
      },
      boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  while (!waiting) std::this_thread::yield();
  session->push_message(msg(42));
  runner.join();
  auto m = fut.get();
  ASSERT_TRUE(m);
  EXPECT_EQ(seq_of(*m), 42);
}

// Subscriptions made while another thread pushes as fast as the reader allows: each stream sees
// a contiguous run from its replay start to the last message, with no gap and no duplicate.
TEST_F(SessionCacheTest, ReplayUnderConcurrentPushesHasNoGapAndNoDuplicate) {
  constexpr std::int64_t kMessages = 20000;
  constexpr int kSubscriptions = 4;
  auto session = SessionData::create();
  std::atomic<std::int64_t> pushed{0};
  std::atomic<std::int64_t> read_seq{-1};  // last seq the current reader has seen

  std::thread pusher([&] {
    for (std::int64_t i = 0; i < kMessages; ++i) {
      // Stay well within the allowed backlog so that no stream is dropped for lagging.
      while (session->has_live_connection() && i - read_seq.load() > 500) {
        std::this_thread::yield();
      }
      session->push_message(msg(i));
      pushed = i + 1;
    }
  });

  for (int sub = 0; sub < kSubscriptions; ++sub) {
    // Subscribe at spread-out points of the run.
    const auto at = (kMessages / (kSubscriptions + 1)) * (sub + 1);
    while (pushed.load() < at) std::this_thread::yield();
    const auto before = pushed.load();
    auto stream = session->create_new_connection();
    const auto after = pushed.load();
    const bool last = sub == kSubscriptions - 1;

    boost::asio::io_context io;
    std::vector<std::int64_t> seen;
    auto fut = boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto m = co_await stream.recv();
            if (!m) co_return;
            seen.push_back(seq_of(*m));
            read_seq = seen.back();
            if (!last && seen.size() >= 3000) co_return;  // hand over to the next subscriber
            if (last && seen.back() == kMessages - 1) co_return;
          }
        },
        boost::asio::use_future);
    io.run();
    fut.get();

    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], seen[i - 1] + 1) << "subscription " << sub << " at " << i;
    }
    // The replay is the buffer at the moment of subscribing: its last 1,000 messages. `pushed`
    // trails the push it counts by at most one.
    EXPECT_GE(seen.front(), std::max<std::int64_t>(0, before - 1000));
    EXPECT_LE(seen.front(), std::max<std::int64_t>(0, after + 1 - 1000));
    if (last) {
      EXPECT_EQ(seen.back(), kMessages - 1);
    }
  }
  pusher.join();
}

// ---- Cache and push path ----

class SessionCachePushTest : public SessionCacheTest {
 protected:
  AgentRegistry registry;
  SessionCache cache{registry};

  static shared_types::SessionNotifyEvent start(std::string session) {
    return shared_types::SessionNotifyEvent(events::SessionPromptStart{.session_id = std::move(session), .request_id = "r1"});
  }
};

TEST_F(SessionCachePushTest, EntryIsCreatedOnceAndFoundAgain) {
  auto [first, created] = cache.session_cache_entry("s");
  EXPECT_TRUE(created);
  auto [again, created_again] = cache.session_cache_entry("s");
  EXPECT_FALSE(created_again);
  EXPECT_EQ(first, again);
  EXPECT_EQ(cache.session_cache_get("s"), first);
  EXPECT_EQ(cache.session_ids(), std::vector<std::string>{"s"});
  auto removed = cache.session_cache_remove("s");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, "s");
  EXPECT_FALSE(cache.session_cache_get("s"));
  EXPECT_FALSE(cache.session_cache_remove("s"));
}

TEST_F(SessionCachePushTest, FirstEventOfAProjectCreatesTheEntryWithoutTouchingTheRegistry) {
  cache.push_session_update_with_project("p", "s1", start("s1"));
  auto entry = cache.session_cache_get("s1");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->message_count(), 1u);
  const auto m = entry->buffered_messages().front();
  EXPECT_EQ(m.message_type, NotifyMessageType::SessionPromptStart);
  EXPECT_EQ(m.session_id, "s1");
  EXPECT_FALSE(registry.session_of_project("p"));
  EXPECT_EQ(cache.ensure_project_session("p", "s1"), 0u);
}

TEST_F(SessionCachePushTest, SwitchToANewSessionRemovesTheOldEntryAndEndsItsStream) {
  registry.update_session_mapping("p", "old");
  cache.push_session_update_with_project("p", "old", start("old"));
  auto old_stream = cache.session_cache_get("old")->create_new_connection();

  cache.push_session_update_with_project("p", "new", start("new"));

  EXPECT_FALSE(cache.session_cache_get("old"));
  EXPECT_TRUE(old_stream.token().is_cancelled());
  auto got = [&] {
    boost::asio::io_context io;
    std::size_t n = 0;
    bool ended = false;
    boost::asio::co_spawn(boost::asio::make_strand(io), [&]() -> boost::asio::awaitable<void> {
      while (co_await old_stream.recv()) ++n;
      ended = true;
    }, boost::asio::detached);
    io.run();
    return std::pair{n, ended};
  }();
  EXPECT_EQ(got, (std::pair<std::size_t, bool>{1, true}));
  EXPECT_EQ(registry.session_of_project("p"), "new");
  EXPECT_EQ(registry.project_of_session("new"), "p");
  EXPECT_FALSE(registry.project_of_session("old"));
  ASSERT_TRUE(cache.session_cache_get("new"));
  EXPECT_EQ(cache.session_cache_get("new")->message_count(), 1u);
}

TEST_F(SessionCachePushTest, SwitchCountsOnlyARemovedEntry) {
  registry.update_session_mapping("p", "old");  // no cache entry for "old"
  EXPECT_EQ(cache.ensure_project_session("p", "new"), 0u);
  EXPECT_EQ(registry.session_of_project("p"), "new");
  cache.push_session_update("new", start("new"));
  EXPECT_EQ(cache.ensure_project_session("p", "old"), 1u);
  EXPECT_FALSE(cache.session_cache_get("new"));
}

// The project's agent holds "new": an event of "old" is a late one of an agent the project has left.
// It goes to its own session only; the live session keeps its entry, its stream and the mapping.
TEST_F(SessionCachePushTest, AnEventOfAnAgentTheProjectHasLeftIsNoSwitch) {
  registry.register_agent("p", "new", brelm::test::agent_info("p", "new", AgentStatus::Active));
  auto live = cache.session_cache_entry("new").first->create_new_connection();

  cache.push_session_update_with_project("p", "old", start("old"));

  EXPECT_EQ(registry.session_of_project("p"), "new");
  EXPECT_EQ(registry.project_of_session("new"), "p");
  ASSERT_TRUE(cache.session_cache_get("new"));
  EXPECT_FALSE(live.token().is_cancelled());
  EXPECT_FALSE(live.try_recv()) << "nothing of the old session on the live stream";
  ASSERT_TRUE(cache.session_cache_get("old"));
  EXPECT_EQ(cache.session_cache_get("old")->message_count(), 1u);
  registry.remove_by_project("p");
}

TEST_F(SessionCachePushTest, EventsOfTheCurrentSessionAreOnlyBuffered) {
  registry.update_session_mapping("p", "s");
  auto stream = cache.session_cache_entry("s").first->create_new_connection();
  for (int i = 0; i < 3; ++i) cache.push_session_update_with_project("p", "s", start("s"));
  EXPECT_EQ(cache.session_cache_get("s")->message_count(), 3u);
  EXPECT_EQ(cache.size(), 1u);
  int n = 0;
  while (stream.try_recv()) ++n;
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace brelm::agent_runner
