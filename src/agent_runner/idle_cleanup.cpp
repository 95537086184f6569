/*
 * Removes agents left Idle past a timeout and session cache entries that no registered agent owns,
 * and formats times and statistics for the logs. cleanup_cycle first drops orphaned cache entries
 * against a snapshot of the registry's session ids. It then collects the projects whose agents are
 * idle too long and hands each to remove_idle_agent, which checks again under the registry's lock
 * and stops the process. run_cleanup_task repeats cycles on a steady-clock schedule until its
 * cancellation token fires, and cleanup_driver wraps it for the runner.
 */
#include <agent_runner/idle_cleanup.hpp>

#include <agent_runner/chat_processing.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_manager.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <set>
#include <vector>

namespace brelm::agent_runner {
namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

namespace {

std::string fraction(Clock::time_point t) {
  // Takes the sub-second part in nanoseconds. A time before the epoch gives a negative remainder,
  // which the next line moves into 0..999,999,999.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  if (ns == 0) return {};
  // Uses the shortest exact form: 500,000,000 ns gives ".500", 1,500,000 ns gives ".001500", 123
  // ns gives ".000000123", and 0 gives no fraction.
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

std::string date_time(Clock::time_point t, const char* between) {
  // Flooring to seconds and then to days keeps the calendar date right for times before the epoch,
  // with a time of day that is never negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), between,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The machine form joins date and time with "T" and ends with "Z"; display_utc uses a space and "
// UTC".
std::string rfc3339(Clock::time_point t) { return date_time(t, "T") + fraction(t) + "Z"; }

}  // namespace

std::string display_utc(Clock::time_point t) { return date_time(t, " ") + fraction(t) + " UTC"; }

std::string debug_form(const CleanupConfig& c) {
  return fmt::format("CleanupConfig {{ idle_timeout: {}s, cleanup_interval: {}s }}", c.idle_timeout.count(),
                     c.cleanup_interval.count());
}

std::string debug_form(const CleanupStats& s) {
  return fmt::format(
      "CleanupStats {{ total_cleaned: {}, success_cleaned: {}, failed_cleaned: {}, orphaned_sessions_cleaned: {}, "
      "sse_messages_cleaned: {}, last_cleanup: {} }}",
      s.total_cleaned, s.success_cleaned, s.failed_cleaned, s.orphaned_sessions_cleaned, s.sse_messages_cleaned,
      // By hand: a time shows bare in this line (Some(2025-01-02T03:04:05Z)), as readers of the
      // statistics know it; the optional's log form would quote it as a text.
      s.last_cleanup ? "Some(" + rfc3339(*s.last_cleanup) + ")" : std::string("None"));
}

std::chrono::seconds effective_cleanup_interval(const CleanupConfig& c) {
  return c.cleanup_interval > std::chrono::seconds::zero() ? c.cleanup_interval : std::chrono::seconds(1);
}

namespace {

// Whole seconds, the fraction dropped toward zero.
std::int64_t idle_seconds(Clock::time_point now, Clock::time_point last_activity) {
  // now before last_activity gives a negative count; 2.9 s of idleness counts as 2.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_activity).count();
}

bool is_idle_past(const AgentInfo& a, const CleanupConfig& config, Clock::time_point now) {
  if (a.status != AgentStatus::Idle) return false;
  const auto idle = idle_seconds(now, a.last_activity);
  // Strictly greater: with a 86400 s timeout, 86400 idle seconds keep the agent and 86401 remove
  // it. The idle > 0 test means even a zero timeout needs one whole second of idleness.
  return idle > 0 && idle > config.idle_timeout.count();
}

}  // namespace

void remove_idle_agent(const std::string& project_id, const CleanupConfig& config, Clock::time_point now,
                       RunnerState& state) {
  auto& registry = state.registry;
  SPDLOG_DEBUG("开始RAII清理agent: {}", project_id);
  if (!registry.has_agent(project_id)) {
    SPDLOG_WARN("Agent不存在于Registry中: {}", project_id);
    return;
  }
  // Checked again under the registry's lock: the agent may have taken a prompt since selection.
  auto removed = registry.remove_by_project_if(
      project_id, [&](const AgentInfo& a) { return is_idle_past(a, config, now); });
  // The project's request context is dropped whether or not the conditional removal below found a
  // match.
  state.request_context.erase(project_id);
  SPDLOG_DEBUG("🧼 [cleanup] 已清理 SESSION_REQUEST_CONTEXT 中的 project_id={}", project_id);
  if (!removed) {
    SPDLOG_WARN("尝试移除agent但未找到: {}", project_id);
    return;
  }
  SPDLOG_INFO("Agent已从Registry中移除，AgentLifecycleGuard将自动清理资源: {}", project_id);
  // Other holders (a request task, a stream) must not keep the process alive.
  if (removed->lifecycle_handle && *removed->lifecycle_handle) stop_agent(*removed->lifecycle_handle);
}

std::pair<std::uint64_t, std::uint64_t> cleanup_orphaned_sse_sessions(RunnerState& state) {
  // The transparent comparator lets contains() look up ids without building new strings.
  std::set<std::string, std::less<>> active;
  for (const auto& a : state.registry.agents()) active.insert(a.session_id);
  return cleanup_orphaned_sse_sessions(state, active);
}

std::pair<std::uint64_t, std::uint64_t> cleanup_orphaned_sse_sessions(
    RunnerState& state, const std::set<std::string, std::less<>>& active) {
  auto& cache = state.session_cache;
  std::uint64_t sessions = 0, buffers = 0;
  for (const auto& id : cache.session_ids()) {
    if (active.contains(id)) continue;
    // An agent registered since `active` was taken may already have a subscriber on this entry:
    // the removal itself checks the registry again.
    const auto orphan = cache.session_cache_remove_orphan(id);
    // None means the entry was not treated as an orphan on the recheck, so it is neither logged
    // nor counted.
    if (orphan.fate == SessionCache::Orphan::Fate::None) continue;
    const bool removed = orphan.fate == SessionCache::Orphan::Fate::Removed;
    const auto count = orphan.data->message_count();
    if (count > 0) SPDLOG_INFO("发现孤立session: session_id={}, 消息数量={}", id, count);
    if (!removed) {
      // Kept for its turn's end: counted at the cycle that removes it, not as cleaned now.
      SPDLOG_INFO("⏳ 孤立session的本轮对话尚待结束消息，保留至下次清理: session_id={}", id);
    } else if (count > 0) {
      // Both counters rise once per removed orphan that held messages, so the pair stays equal; a
      // removed empty entry counts in neither.
      ++sessions;
      ++buffers;
    } else {
      SPDLOG_DEBUG("移除空session: {}", id);
    }
  }
  if (sessions > 0) SPDLOG_INFO("清理孤立SSE session完成: session数量={}, 消息数量={}", sessions, buffers);
  return {sessions, buffers};
}

CleanupStats cleanup_cycle(const CleanupConfig& config, RunnerState& state,
                           std::optional<Clock::time_point> now_opt) {
  auto& registry = state.registry;
  // Taken once, so every agent in the pass is judged against the same instant; a caller can pass a
  // fixed time.
  const auto now = now_opt.value_or(Clock::now());
  std::uint64_t total = 0, success = 0, failed = 0;
  SPDLOG_INFO("开始清理闲置agent和SSE消息，当前时间: {}，当前活动agent数量: {}", display_utc(now),
               registry.registry_counts().first);
  // Runs before the idle scan, so the session entries of agents removed in this pass are judged at
  // the next cycle.
  const auto [sessions, buffers] = cleanup_orphaned_sse_sessions(state);

  // Ids are gathered first and removed after the scan, not while walking registry.agents().
  std::vector<std::string> idle;
  for (const auto& a : registry.agents()) {
    if (!is_idle_past(a, config, now)) continue;
    SPDLOG_INFO("发现闲置agent: project_id={}, 状态={}, 最后活动: {}, 闲置时长: {}秒, 创建时间: {}", a.project_id,
                 to_string(a.status), display_utc(a.last_activity), idle_seconds(now, a.last_activity),
                 display_utc(a.created_at));
    idle.push_back(a.project_id);
  }
  for (const auto& project : idle) {
    remove_idle_agent(project, config, now, state);
    // remove_idle_agent reports no failure, so each selected project counts as a success and
    // failed stays zero.
    ++success;
    SPDLOG_INFO("成功清理agent: {}", project);
    ++total;
  }
  const auto [agents, mapped] = registry.registry_counts();
  SPDLOG_INFO("清理完成: agent(总共={}, 成功={}, 失败={}, 剩余={}) | session(活跃={}, 缓存={}) | SSE消息(清理={})", total,
               success, failed, agents, mapped, state.session_cache.size(), buffers);
  // last_cleanup is the instant the pass used, not when it finished.
  return CleanupStats{total, success, failed, sessions, buffers, now};
}

namespace {

// Gives false when the token was cancelled before or during the wait, and true when the deadline
// came first.
asio::awaitable<bool> wait_tick(std::chrono::steady_clock::time_point deadline, platform::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  try {
    // The loser of the race is cancelled, and that can throw; the exceptions are dropped and the
    // token alone decides the result.
    co_await (timer.async_wait(asio::use_awaitable) || stop.cancelled());
  } catch (const boost::system::system_error&) {
  } catch (const asio::multiple_exceptions&) {
  }
  co_return !stop.is_cancelled();
}

}  // namespace

asio::awaitable<void> run_cleanup_task(CleanupConfig config, platform::CancellationToken stop,
                                       std::shared_ptr<RunnerState> state) {
  if (config.cleanup_interval <= std::chrono::seconds::zero()) {
    SPDLOG_WARN("⚠️ [cleanup] cleanup_interval 为 0，已调整为 1 秒");
    // effective_cleanup_interval turns a zero or negative interval into 1 s.
    config.cleanup_interval = effective_cleanup_interval(config);
  }
  SPDLOG_INFO("清理任务已启动，配置: {}", debug_form(config));
  // Starting at now makes the first cycle run at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (!co_await wait_tick(next, stop)) co_return;
    auto stats = cleanup_cycle(config, *state);
    SPDLOG_DEBUG("定时清理完成: {}", debug_form(stats));
    // Deadlines advance from the previous deadline, not from the end of the cycle. With a 30 s
    // interval and a 70 s cycle, the next two deadlines have already passed and their cycles run
    // back to back.
    next += config.cleanup_interval;
  }
}

asio::awaitable<void> cleanup_driver(CleanupConfig config, platform::CancellationToken shutdown,
                                     std::shared_ptr<RunnerState> state) {
  co_await run_cleanup_task(config, shutdown, std::move(state));
  // Logged only when the loop ended because shutdown was signalled.
  if (shutdown.is_cancelled()) SPDLOG_INFO("清理任务收到关闭信号");
}

}  // namespace brelm::agent_runner
