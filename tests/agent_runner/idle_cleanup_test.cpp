// Idle-agent cleanup on a registry and session cache of the test's own.
#include "../support/log_capture.hpp"

#include <agent_runner/chat_processing.hpp>
#include <agent_runner/idle_cleanup.hpp>
#include <agent_runner/runner_state.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

using namespace brelm::agent_runner;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace asio = boost::asio;

class IdleCleanup : public ::testing::Test {
 protected:
  void add(const std::string& p, AgentStatus status, Clock::time_point last_activity) {
    AgentInfo info;
    info.project_id = p;
    info.session_id = "s-" + p;
    info.status = status;
    info.created_at = last_activity - 1h;
    info.last_activity = last_activity;
    registry_.register_agent(p, info.session_id, std::move(info));
  }
  void buffer(const std::string& session, int messages) {
    auto [data, created] = cache_.session_cache_entry(session);
    for (int i = 0; i < messages; ++i) {
      brelm::shared_types::AgentSessionNotifyMessage m;
      m.session_id = session;
      data->push_message(std::move(m));
    }
  }
  RunnerState& targets() { return *state_; }

  std::shared_ptr<RunnerState> state_ = RunnerState::fresh();
  AgentRegistry& registry_ = state_->registry;
  SessionCache& cache_ = state_->session_cache;
  const Clock::time_point now_ = Clock::now();
};

TEST_F(IdleCleanup, RemovesOnlyIdleAgentsPastTheTimeout) {
  CleanupConfig config{86400s, 30s};
  add("at_limit", AgentStatus::Idle, now_ - 86400s);
  add("past_limit", AgentStatus::Idle, now_ - 86401s);
  add("active_old", AgentStatus::Active, now_ - 100000s);
  add("pending_old", AgentStatus::Pending, now_ - 100000s);
  add("future", AgentStatus::Idle, now_ + 10s);
  state_->request_context.insert("past_limit", "r1");

  auto stats = cleanup_cycle(config, targets(), now_);
  EXPECT_EQ(stats.total_cleaned, 1u);
  EXPECT_EQ(stats.success_cleaned, 1u);
  EXPECT_EQ(stats.failed_cleaned, 0u);
  EXPECT_EQ(stats.last_cleanup, now_);
  EXPECT_FALSE(registry_.has_agent("past_limit"));
  EXPECT_FALSE(registry_.project_of_session("s-past_limit").has_value());
  EXPECT_FALSE(state_->request_context.get("past_limit").has_value());
  for (const char* p : {"at_limit", "active_old", "pending_old", "future"}) EXPECT_TRUE(registry_.has_agent(p)) << p;

  // A future last activity is never selected, whatever the timeout.
  auto zero = cleanup_cycle(CleanupConfig{0s, 30s}, targets(), now_);
  EXPECT_TRUE(registry_.has_agent("future"));
  EXPECT_FALSE(registry_.has_agent("at_limit"));
  EXPECT_EQ(zero.total_cleaned, 1u);
}

TEST_F(IdleCleanup, AnAgentRemovedMeanwhileCountsAsSuccess) {
  remove_idle_agent("never_there", CleanupConfig{}, now_, targets());  // warns only
  add("busy_again", AgentStatus::Active, now_ - 100000s);
  // Selected while idle, active again at removal: it stays.
  remove_idle_agent("busy_again", CleanupConfig{1s, 30s}, now_, targets());
  EXPECT_TRUE(registry_.has_agent("busy_again"));
}

TEST_F(IdleCleanup, OrphanedBuffersAreRemoved) {
  add("owner", AgentStatus::Idle, now_);
  buffer("s-owner", 3);  // belongs to a registered agent
  buffer("orphan5", 5);
  buffer("orphan_empty", 0);
  auto stats = cleanup_cycle(CleanupConfig{}, targets(), now_);
  EXPECT_EQ(stats.orphaned_sessions_cleaned, 1u);
  EXPECT_EQ(stats.sse_messages_cleaned, 1u);
  EXPECT_NE(cache_.session_cache_get("s-owner"), nullptr);
  EXPECT_EQ(cache_.session_cache_get("orphan5"), nullptr);
  EXPECT_EQ(cache_.session_cache_get("orphan_empty"), nullptr);

  auto nothing = cleanup_cycle(CleanupConfig{}, targets(), now_);
  EXPECT_EQ(nothing.total_cleaned, 0u);
  EXPECT_EQ(nothing.orphaned_sessions_cleaned, 0u);
}

// The cycle's view of the registry may be older than an entry it then finds: an agent registered
// in between (and already followed by a stream) keeps its entry; a true orphan's stream is told why.
TEST_F(IdleCleanup, AnOrphanChosenFromAStaleViewIsCheckedAgainAtRemoval) {
  buffer("s-late", 1);
  auto late_stream = cache_.open_stream("s-late");
  ASSERT_TRUE(late_stream);
  add("late", AgentStatus::Active, now_);  // registered after the view below was taken
  buffer("orphan", 1);
  auto orphan_stream = cache_.open_stream("orphan");
  ASSERT_TRUE(orphan_stream);

  const std::set<std::string, std::less<>> stale_view;  // taken before "late" registered
  auto [sessions, buffers] = cleanup_orphaned_sse_sessions(targets(), stale_view);
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(buffers, 1u);

  ASSERT_NE(cache_.session_cache_get("s-late"), nullptr);
  EXPECT_FALSE(late_stream->token().is_cancelled());
  EXPECT_EQ(late_stream->end_reason(), StreamEndReason::None);
  EXPECT_TRUE(cache_.session_cache_get("s-late")->has_live_connection());

  EXPECT_EQ(cache_.session_cache_get("orphan"), nullptr);
  EXPECT_EQ(orphan_stream->end_reason(), StreamEndReason::SessionClosed);
}

// An orphan whose turn still awaits its end (its agent was just stopped; the end comes a moment
// later) keeps its entry and stream for one more cycle; one whose end never comes goes at the next.
// A turn that begins anew on the kept entry is given its cycle again. What is kept is counted as
// cleaned nowhere, neither in the result nor in the summary line.
TEST_F(IdleCleanup, AnOrphanAwaitingItsTurnsEndIsKeptOneCycle) {
  struct Case {
    const char* name;
    bool ended_meanwhile;   // the turn's end comes between the two cycles
    bool begun_meanwhile;   // then a new turn begins on the entry
    bool kept_by_second;
  };
  const Case cases[] = {
      {"the end never comes", false, false, false},
      {"the end comes", true, false, false},
      {"the end comes and a new turn begins", true, true, true},
  };
  brelm::test::LogCapture log(spdlog::level::info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("awaiting-") + c.name;
    cache_.begin_turn(id, "r1");
    buffer(id, 1);
    auto stream = cache_.open_stream(id);
    ASSERT_TRUE(stream);

    // Found (it holds a message), not removed.
    const auto summaries = log.count("清理孤立SSE session完成");
    auto first = cleanup_orphaned_sse_sessions(targets());
    EXPECT_EQ(first, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(log.count("清理孤立SSE session完成"), summaries) << "a kept orphan summed up as cleaned";
    ASSERT_NE(cache_.session_cache_get(id), nullptr);
    EXPECT_EQ(stream->end_reason(), StreamEndReason::None);

    if (c.ended_meanwhile) {
      brelm::shared_types::AgentSessionNotifyMessage end;
      end.session_id = id;
      end.message_type = brelm::shared_types::NotifyMessageType::SessionPromptEnd;
      cache_.session_cache_get(id)->push_message(std::move(end));
    }
    if (c.begun_meanwhile) cache_.begin_turn(id, "r2");

    auto second = cleanup_orphaned_sse_sessions(targets());
    EXPECT_EQ(cache_.session_cache_get(id) != nullptr, c.kept_by_second);
    const std::uint64_t cleaned = c.kept_by_second ? 0u : 1u;
    EXPECT_EQ(second, (std::pair<std::uint64_t, std::uint64_t>{cleaned, cleaned}));
    EXPECT_EQ(stream->end_reason(), c.kept_by_second ? StreamEndReason::None : StreamEndReason::SessionClosed);
    (void)cleanup_orphaned_sse_sessions(targets());
    EXPECT_EQ(cache_.session_cache_get(id), nullptr) << "kept no longer than a cycle";
  }
}

TEST_F(IdleCleanup, DriverStopsOnShutdownAndAZeroIntervalDoesNotSpin) {
  // With a zero interval the loop still waits between cycles: after the shutdown signal it ends.
  asio::io_context io;
  brelm::platform::CancellationToken shutdown;
  add("gone_soon", AgentStatus::Idle, now_ - 10s);
  bool done = false;
  asio::co_spawn(io, cleanup_driver(CleanupConfig{1s, 0s}, shutdown, state_), [&](std::exception_ptr) { done = true; });
  // The first cycle runs at once.
  for (int i = 0; i < 1000 && registry_.has_agent("gone_soon"); ++i) io.run_one();
  EXPECT_FALSE(registry_.has_agent("gone_soon"));
  shutdown.cancel();
  io.run();
  EXPECT_TRUE(done);
}

TEST(CleanupForms, ConfigStatsAndTimes) {
  EXPECT_EQ(debug_form(CleanupConfig{}), "CleanupConfig { idle_timeout: 86400s, cleanup_interval: 30s }");
  EXPECT_EQ(effective_cleanup_interval(CleanupConfig{1s, 0s}), 1s);
  EXPECT_EQ(effective_cleanup_interval(CleanupConfig{1s, 30s}), 30s);
  using namespace std::chrono;
  const auto t = sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(display_utc(t), "2025-01-02 03:04:05 UTC");
  EXPECT_EQ(display_utc(t + 500ms), "2025-01-02 03:04:05.500 UTC");
  CleanupStats s;
  s.last_cleanup = t;
  EXPECT_EQ(debug_form(s),
            "CleanupStats { total_cleaned: 0, success_cleaned: 0, failed_cleaned: 0, orphaned_sessions_cleaned: 0, "
            "sse_messages_cleaned: 0, last_cleanup: Some(2025-01-02T03:04:05Z) }");
}

}  // namespace
