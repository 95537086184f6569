/*
 * Tests for AgentRegistry, which maps each project to one agent entry and keeps project/session
 * mappings in both directions plus a bounded session-slot counter. Entries reach it either through
 * with_entry, which writes an entry alone, or through register_agent, which also maps the session
 * and may record a taken slot. PendingGuard::try_new reserves a project by marking its entry
 * Pending; the guard either commits or, when destroyed uncommitted, undoes its own change.
 * WatchedHandle shows when the registry drops an agent, and the threaded tests race these calls to
 * check that exactly one reservation wins and that the counters stay in bounds.
 */
#include "support/agent_info.hpp"
#include <agent_runner/agent_registry.hpp>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brelm::agent_runner {
namespace {

using namespace std::chrono_literals;

// A stand-in agent handle: the registry only holds and drops it, so an aliasing pointer whose
// owner we watch shows exactly when the registry lets go.
struct WatchedHandle {
  // The handle shares ownership of the int but points at nothing, so the agent is never used, only
  // kept alive.
  WatchedHandle() {
    auto owner = std::make_shared<int>(0);
    // Once the local owner goes out of scope, handle is the only owner, so watched expires exactly
    // when the last copy of the handle is dropped.
    watched = owner;
    handle = agent_abstraction::AgentHandle(owner, nullptr);
  }
  // Hands the only handle over.
  agent_abstraction::AgentHandle take() { return std::exchange(handle, nullptr); }
  // Tests check expired() on this to see whether the registry, or an entry it returned, still
  // holds the agent.
  std::weak_ptr<int> watch() const { return watched; }

  // Null after take(), so this object never keeps the agent alive on its own.
  agent_abstraction::AgentHandle handle;
  // Never owns; it only observes the int shared by handle.
  std::weak_ptr<int> watched;
};

// Publishes a live agent the way the session manager does (entry only, no mappings).
void publish(AgentRegistry& r, const std::string& project, const std::string& session,
             AgentStatus status, std::optional<agent_abstraction::AgentHandle> handle = std::nullopt) {
  // Only the entry is written: no project/session mapping is made and no slot is recorded, so it
  // leaves registry_counts().second unchanged.
  r.with_entry(project, [&](AgentEntry& e) { e.insert(test::agent_info(project, session, status, handle)); });
}

// Each test gets a fresh registry, so counts and slots start at zero.
class AgentRegistryTest : public ::testing::Test {
 protected:
  // Lowers logging to warnings so the registry's routine messages do not flood test output.
  void SetUp() override { spdlog::set_level(spdlog::level::warn); }
  AgentRegistry reg;
};

// Only Pending and Active count as busy, which matches the statuses that reservations refuse.
TEST(AgentStatusTest, DisplaysExactlyItsName) {
  const std::pair<AgentStatus, std::string_view> cases[] = {
      {AgentStatus::Pending, "Pending"},
      {AgentStatus::Active, "Active"},
      {AgentStatus::Idle, "Idle"},
      {AgentStatus::Terminating, "Terminating"},
  };
  for (auto [status, text] : cases) {
    EXPECT_EQ(to_string(status), text);
    EXPECT_EQ(is_busy(status), status == AgentStatus::Pending || status == AgentStatus::Active);
  }
}

// ---- Reservation ----

TEST_F(AgentRegistryTest, ReservingAnAbsentProjectInsertsAPlaceholderWhoseSendersLeadNowhere) {
  // With no entry for p1, the reservation inserts a placeholder instead of failing.
  auto guard = PendingGuard::try_new(reg, "p1");
  ASSERT_TRUE(guard.has_value());
  auto info = reg.get_agent("p1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, AgentStatus::Pending);
  // The placeholder has the literal session id "pending" rather than a real session.
  EXPECT_EQ(info->session_id, "pending");
  EXPECT_FALSE(info->lifecycle_handle);
  EXPECT_FALSE(info->request_id);
  // Both senders are already closed, so anything sent to a placeholder is refused instead of
  // queued.
  EXPECT_TRUE(info->prompt_tx.is_closed());
  EXPECT_TRUE(info->cancel_tx.is_closed());
  EXPECT_FALSE(info->prompt_tx.try_send(shared_types::acp::PromptRequest(shared_types::acp::Json::object())));
  // One entry and no session mapping: reserving never maps a session.
  EXPECT_EQ(reg.registry_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));
}

// Each row gives the status before reserving (none means no entry), whether the reservation wins,
// and the status right after it.
TEST_F(AgentRegistryTest, ReservationRefusesBusyAgentsAndPassesOthers) {
  struct Case {
    std::optional<AgentStatus> before;
    bool wins;
    std::optional<AgentStatus> after;
  };
  // Terminating wins but keeps its status, so a win does not always mean the entry became Pending.
  const Case cases[] = {
      {std::nullopt, true, AgentStatus::Pending},
      {AgentStatus::Idle, true, AgentStatus::Pending},
      {AgentStatus::Terminating, true, AgentStatus::Terminating},
      {AgentStatus::Active, false, AgentStatus::Active},
      {AgentStatus::Pending, false, AgentStatus::Pending},
  };
  // A new project per row keeps the cases independent of each other.
  int n = 0;
  for (const auto& c : cases) {
    const std::string project = "p" + std::to_string(n++);
    if (c.before) publish(reg, project, "s-" + project, *c.before);
    const auto before = reg.get_agent(project);
    auto guard = PendingGuard::try_new(reg, project);
    EXPECT_EQ(guard.has_value(), c.wins) << project;
    if (!guard) {
      // A refused reservation reports the busy status that blocked it.
      EXPECT_EQ(guard.error(), *c.before) << project;
    }
    EXPECT_EQ(reg.status_of(project), c.after) << project;
    // A loser must not touch the entry, including its last_activity stamp.
    if (!c.wins) {
      EXPECT_EQ(reg.get_agent(project)->last_activity, before->last_activity);
    }
    // Committing keeps the Pending mark when the guard is destroyed at the end of the iteration.
    if (guard) guard->commit();
  }
}

// Reservations are decided per project only.
TEST_F(AgentRegistryTest, OnlyTheRequestedProjectDecides) {
  // Another project's busy agent neither blocks nor passes this project's reservation.
  publish(reg, "other", "s-other", AgentStatus::Active);
  // Gives the other project a session mapping too, so neither its entry nor its mapping can affect
  // "mine".
  reg.update_session_mapping("other", "s-other");
  auto guard = PendingGuard::try_new(reg, "mine");
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(reg.status_of("mine"), AgentStatus::Pending);
  EXPECT_EQ(reg.status_of("other"), AgentStatus::Active);
  // The first reservation made "mine" Pending, which is busy, so a second one is refused.
  EXPECT_FALSE(PendingGuard::try_new(reg, "mine").has_value());
}

// One reservation makes a fresh placeholder and one marks an existing Idle agent; an uncommitted
// undo must treat the two differently.
TEST_F(AgentRegistryTest, UncommittedGuardUndoesExactlyWhatItDid) {
  WatchedHandle agent;
  publish(reg, "live", "s-live", AgentStatus::Idle, agent.take());
  {
    auto placeholder = PendingGuard::try_new(reg, "bare");
    auto live = PendingGuard::try_new(reg, "live");
    ASSERT_TRUE(placeholder && live);
    EXPECT_EQ(reg.status_of("live"), AgentStatus::Pending);
  }
  // The bare placeholder is gone without a trace; the live agent is usable again.
  EXPECT_FALSE(reg.has_agent("bare"));
  EXPECT_EQ(reg.status_of("live"), AgentStatus::Idle);
  // The live agent's entry was restored, not replaced, so its handle is still held.
  EXPECT_FALSE(agent.watch().expired());
  EXPECT_EQ(reg.get_agent("live")->session_id, "s-live");
  // Only the restored live entry remains; the placeholder left no mapping behind.
  EXPECT_EQ(reg.registry_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));
}

// Committing hands the Pending entry over, so the guard's destruction changes nothing.
TEST_F(AgentRegistryTest, CommittedGuardLeavesThePendingEntry) {
  {
    auto guard = PendingGuard::try_new(reg, "p");
    ASSERT_TRUE(guard);
    guard->commit();
  }
  EXPECT_EQ(reg.status_of("p"), AgentStatus::Pending);
}

// The guard only removes an entry it created itself, not whatever entry now stands under the same
// project.
TEST_F(AgentRegistryTest, GuardLeavesAnEntryThatReplacedItsPlaceholder) {
  WatchedHandle agent;
  auto guard = PendingGuard::try_new(reg, "p");
  ASSERT_TRUE(guard);
  // The session manager publishes the launched agent over the placeholder, still marked Pending
  // here to show that the guard looks at identity, not at the status alone.
  publish(reg, "p", "s-new", AgentStatus::Pending, agent.take());
  // Assigning an error destroys the held guard without committing it.
  guard = std::unexpected(AgentStatus::Pending);  // drop it uncommitted
  ASSERT_TRUE(reg.has_agent("p"));
  // The published entry survived the undo, session id and status alike.
  EXPECT_EQ(reg.get_agent("p")->session_id, "s-new");
  EXPECT_EQ(reg.status_of("p"), AgentStatus::Pending);
}

// A reservation carries the stop of its agent's start: removing the entry (the stop route) cancels
// it, wherever the start stands: on the placeholder, or on the agent the start published over it.
// The request's own end, and a newer reservation, cancel nothing.
TEST_F(AgentRegistryTest, RemovingAReservedEntryStopsItsStart) {
  // The same steps run once on the bare placeholder and once after an agent is published over it.
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "the agent published" : "the placeholder");
    auto guard = PendingGuard::try_new(reg, "p");
    ASSERT_TRUE(guard);
    // The id tells this reservation apart from any later reservation of the same project.
    const auto id = guard->reservation_id();
    // The stop is a cancellation flag tied to this reservation and is looked up by project and id.
    auto stop = reg.reservation_stop("p", id);
    ASSERT_TRUE(stop);
    if (published) publish(reg, "p", "s-new", AgentStatus::Pending, WatchedHandle().take());
    // The reservation still belongs to the entry after the agent is published over the
    // placeholder.
    EXPECT_TRUE(reg.holds_reservation("p", id));
    EXPECT_FALSE(stop->is_cancelled());
    // Committing first means the cancellation below can only come from removal, not from the
    // guard's undo.
    guard->commit();
    reg.remove_by_project("p");
    EXPECT_TRUE(stop->is_cancelled());
    EXPECT_FALSE(reg.holds_reservation("p", id));
    // After removal, the stopped reservation can no longer be looked up.
    EXPECT_FALSE(reg.reservation_stop("p", id));

    // A new reservation gets a new id, so the old id matches nothing.
    auto newer = PendingGuard::try_new(reg, "p");
    ASSERT_TRUE(newer);
    EXPECT_FALSE(reg.holds_reservation("p", id)) << "a newer request's reservation is not the stopped one's";
    auto newer_stop = reg.reservation_stop("p", newer->reservation_id());
    ASSERT_TRUE(newer_stop);
    // Ending a reservation uncommitted removes its placeholder without cancelling its stop.
    newer = std::unexpected(AgentStatus::Pending);  // the request ends on its own
    EXPECT_FALSE(reg.has_agent("p"));
    EXPECT_FALSE(newer_stop->is_cancelled());
  }
}

// Moving a guard passes on the duty to undo, so the undo runs exactly once.
TEST_F(AgentRegistryTest, MovedGuardReleasesOnce) {
  auto guard = PendingGuard::try_new(reg, "p");
  ASSERT_TRUE(guard);
  PendingGuard moved = std::move(*guard);
  // The moved-from guard is empty, so destroying it leaves the placeholder.
  guard = std::unexpected(AgentStatus::Pending);  // the moved-from guard does nothing
  EXPECT_TRUE(reg.has_agent("p"));
  { PendingGuard gone = std::move(moved); }
  EXPECT_FALSE(reg.has_agent("p"));
}

// Clears leftover reservations: a bare placeholder is deleted, while a reserved live agent goes
// back to its earlier status with its handle.
TEST_F(AgentRegistryTest, ClearPendingPlaceholderRemovesOnlyABarePlaceholder) {
  WatchedHandle agent;
  publish(reg, "live", "s-live", AgentStatus::Idle, agent.take());
  publish(reg, "busy", "s-busy", AgentStatus::Active);
  auto g1 = PendingGuard::try_new(reg, "bare");
  auto g2 = PendingGuard::try_new(reg, "live");
  ASSERT_TRUE(g1 && g2);
  // Both guards commit so their destruction undoes nothing and only clear_pending_placeholder
  // acts.
  g1->commit();
  g2->commit();

  // Reserved Pending agent, Active agent, and missing project: only the bare placeholder goes, and
  // nothing is created for "absent".
  for (const char* p : {"bare", "live", "busy", "absent"}) reg.clear_pending_placeholder(p);

  EXPECT_FALSE(reg.has_agent("bare"));
  EXPECT_EQ(reg.status_of("live"), AgentStatus::Idle);
  EXPECT_FALSE(agent.watch().expired());
  EXPECT_EQ(reg.status_of("busy"), AgentStatus::Active);
  EXPECT_FALSE(reg.has_agent("absent"));
}

// Of many simultaneous reservations of one project exactly one wins, round after round.
TEST_F(AgentRegistryTest, ConcurrentReservationsHaveExactlyOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Per-round win counters; each must end at 1.
  std::vector<std::atomic<int>> winners(kRounds);
  // All threads meet here twice per round, so every reservation attempt of a round runs at the
  // same time.
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string project = "p" + std::to_string(round);
        // Only thread 0 publishes, and before the first barrier, so every thread sees an Idle
        // agent when round % 3 == 1, e.g. rounds 1, 4, 7.
        if (t == 0 && round % 3 == 1) publish(reg, project, "s" + std::to_string(round), AgentStatus::Idle);
        sync.arrive_and_wait();
        auto guard = PendingGuard::try_new(reg, project);
        if (guard) winners[static_cast<std::size_t>(round)].fetch_add(1);
        sync.arrive_and_wait();  // every attempt is made before any guard lets go
        // Even rounds keep the winner's Pending entry; odd rounds undo it when the guard goes out
        // of scope.
        if (guard && round % 2 == 0) guard->commit();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(winners[static_cast<std::size_t>(round)].load(), 1) << "round " << round;
    const std::string project = "p" + std::to_string(round);
    // Round 4 stays Pending because it committed, round 7 (odd, 7 % 3 == 1) returns to Idle, and
    // round 5 (odd, no agent) leaves no entry.
    if (round % 2 == 0) {
      EXPECT_EQ(reg.status_of(project), AgentStatus::Pending);
    } else if (round % 3 == 1) {
      EXPECT_EQ(reg.status_of(project), AgentStatus::Idle);  // the reserved live agent came back
    } else {
      EXPECT_FALSE(reg.has_agent(project));
    }
  }
}

// ---- Slots ----

TEST_F(AgentRegistryTest, SlotCounterStaysWithinZeroAndTen) {
  // kSessionSlotLimit is 10 here: ten acquisitions succeed and the eleventh fails.
  for (std::size_t i = 0; i < kSessionSlotLimit; ++i) EXPECT_TRUE(reg.try_acquire_session_slot());
  EXPECT_FALSE(reg.try_acquire_session_slot());
  EXPECT_EQ(reg.active_sessions(), 10u);
  // Three releases beyond those taken leave the counter at zero rather than wrapping.
  for (std::size_t i = 0; i < kSessionSlotLimit + 3; ++i) reg.release_session_slot();
  EXPECT_EQ(reg.active_sessions(), 0u);
}

TEST_F(AgentRegistryTest, HammeredSlotsNeverExceedTenNorGoBelowZero) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  // The test's own count of threads holding a slot, independent of the registry's counter.
  std::atomic<int> held{0};
  std::atomic<int> max_held{0};
  std::atomic<bool> violated{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        if (reg.try_acquire_session_slot()) {
          const int now = held.fetch_add(1) + 1;
          int seen = max_held.load();
          // compare_exchange_weak reloads seen on failure, so the loop ends once max_held is at
          // least now.
          while (now > seen && !max_held.compare_exchange_weak(seen, now)) {}
          // Also checks the registry's own counter while the slot is held.
          if (reg.active_sessions() > kSessionSlotLimit) violated = true;
          held.fetch_sub(1);
          reg.release_session_slot();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(violated.load());
  EXPECT_LE(max_held.load(), 10);
  EXPECT_EQ(reg.active_sessions(), 0u);

  // Stray releases racing each other stop at 0 instead of wrapping around.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reg.try_acquire_session_slot());
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        reg.release_session_slot();
        if (reg.active_sessions() > kSessionSlotLimit) violated = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(violated.load());
  EXPECT_EQ(reg.active_sessions(), 0u);
}

// register_agent's last argument records whether the entry took a slot; removal gives one back
// only if so.
TEST_F(AgentRegistryTest, OnlyAnEntryThatTookASlotGivesOneBack) {
  // Two slots taken by sessions of other projects.
  ASSERT_TRUE(reg.try_acquire_session_slot());
  ASSERT_TRUE(reg.try_acquire_session_slot());
  // Registered without a slot flag, although slots are held, so removing it must not release any.
  reg.register_agent("unlimited", "s-u", test::agent_info("unlimited", "s-u", AgentStatus::Active), false);
  ASSERT_TRUE(reg.try_acquire_session_slot());
  reg.register_agent("limited", "s-l", test::agent_info("limited", "s-l", AgentStatus::Active), true);
  EXPECT_EQ(reg.active_sessions(), 3u);

  EXPECT_TRUE(reg.remove_by_project("unlimited"));
  EXPECT_EQ(reg.active_sessions(), 3u);  // took none, gives none back
  EXPECT_TRUE(reg.remove_by_project("limited"));
  EXPECT_EQ(reg.active_sessions(), 2u);
  // The entry is already gone, so a second removal fails and releases nothing.
  EXPECT_FALSE(reg.remove_by_project("limited"));
  EXPECT_EQ(reg.active_sessions(), 2u);
}

TEST_F(AgentRegistryTest, ReplacingASlotHoldingEntryGivesItsSlotBack) {
  ASSERT_TRUE(reg.try_acquire_session_slot());
  // Takes a slot and registers an entry that records it.
  reg.register_agent("p", "s1", test::agent_info("p", "s1", AgentStatus::Active), true);
  ASSERT_TRUE(reg.try_acquire_session_slot());
  // Replacing the s1 entry gives s1's slot back, so 2 acquired − 1 returned = 1.
  reg.register_agent("p", "s2", test::agent_info("p", "s2", AgentStatus::Active), true);
  EXPECT_EQ(reg.active_sessions(), 1u);
  // The overwrite carries no slot flag, so the replaced entry's slot is returned and the count
  // drops to 0.
  publish(reg, "p", "s3", AgentStatus::Idle);  // session manager overwrites in place
  EXPECT_EQ(reg.active_sessions(), 0u);
}

// ---- Removal ----

TEST_F(AgentRegistryTest, RemoveByProjectDropsEntryMappingsAndAgentHandle) {
  WatchedHandle agent;
  reg.register_agent("p", "s", test::agent_info("p", "s", AgentStatus::Active, agent.take()));
  // The removed entry comes back to the caller, which now owns the agent handle.
  auto removed = reg.remove_by_project("p");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->session_id, "s");
  // Still alive only because the returned entry holds the handle.
  EXPECT_FALSE(agent.watch().expired());  // the caller owns the removed entry now
  removed.reset();
  EXPECT_TRUE(agent.watch().expired());
  EXPECT_FALSE(reg.has_agent("p"));
  EXPECT_FALSE(reg.session_of_project("p"));
  EXPECT_FALSE(reg.project_of_session("s"));
  EXPECT_FALSE(reg.remove_by_project("unknown"));
}

// Removal does not need a mapping for the project, and must not disturb other projects' mappings.
TEST_F(AgentRegistryTest, RemoveByProjectWithoutMappingStillRemovesTheEntry) {
  publish(reg, "p", "s", AgentStatus::Idle);
  // A mapping for q only; p has none.
  reg.update_session_mapping("q", "s-q");
  EXPECT_TRUE(reg.remove_by_project("p"));
  EXPECT_EQ(reg.project_of_session("s-q"), "q");
}

TEST_F(AgentRegistryTest, CompareAndRemoveNeverTakesANewerSession) {
  WatchedHandle old_agent, new_agent;
  reg.register_agent("p", "s1", test::agent_info("p", "s1", AgentStatus::Active, old_agent.take()));
  reg.register_agent("p", "s2", test::agent_info("p", "s2", AgentStatus::Active, new_agent.take()));
  // Registering s2 replaced and dropped the s1 entry, releasing the old agent.
  EXPECT_TRUE(old_agent.watch().expired());  // the replaced entry let go of its agent

  // The first session's request task ends late: it must not remove the second session.
  EXPECT_FALSE(reg.remove_by_project_if_session("p", "s1"));
  ASSERT_TRUE(reg.has_agent("p"));
  EXPECT_EQ(reg.get_agent("p")->session_id, "s2");
  EXPECT_EQ(reg.session_of_project("p"), "s2");
  EXPECT_EQ(reg.project_of_session("s2"), "p");
  EXPECT_FALSE(reg.project_of_session("s1"));

  EXPECT_TRUE(reg.remove_by_project_if_session("p", "s2"));
  EXPECT_FALSE(reg.has_agent("p"));
  EXPECT_FALSE(reg.session_of_project("p"));
  EXPECT_FALSE(reg.project_of_session("s2"));
  // Already removed, so the same call now fails.
  EXPECT_FALSE(reg.remove_by_project_if_session("p", "s2"));
}

// The entry's session decides removal, but a mapping that points to another session stays.
TEST_F(AgentRegistryTest, CompareAndRemoveKeepsAMappingThatAlreadyMovedOn) {
  reg.register_agent("p", "s1", test::agent_info("p", "s1", AgentStatus::Active));
  reg.update_session_mapping("p", "s2");  // the push path saw the next session first
  // The entry's session is still s1, so it is removed, while the s2 mapping is kept.
  EXPECT_TRUE(reg.remove_by_project_if_session("p", "s1"));
  EXPECT_EQ(reg.session_of_project("p"), "s2");
  EXPECT_EQ(reg.project_of_session("s2"), "p");
}

// The predicate sees the current entry inside remove_by_project_if and decides there.
TEST_F(AgentRegistryTest, RemoveIfChecksUnderTheLock) {
  publish(reg, "p", "s", AgentStatus::Active);
  auto is_idle = [](const AgentInfo& i) { return i.status == AgentStatus::Idle; };
  // The agent is Active, so the predicate fails and the entry stays.
  EXPECT_FALSE(reg.remove_by_project_if("p", is_idle));
  EXPECT_TRUE(reg.has_agent("p"));
  reg.update_agent_status("p", AgentStatus::Idle);
  EXPECT_TRUE(reg.remove_by_project_if("p", is_idle));
  EXPECT_FALSE(reg.has_agent("p"));
}

// ---- Status and mappings ----

TEST_F(AgentRegistryTest, UpdateAgentStatusChangesStatusAndActivityTogether) {
  // Status changes stamp last_activity; writing the same status again does neither.
  publish(reg, "p", "s", AgentStatus::Idle);
  const auto t0 = reg.get_agent("p")->last_activity;

  // Same status: returns false and keeps the old timestamp.
  EXPECT_FALSE(reg.update_agent_status("p", AgentStatus::Idle));
  EXPECT_EQ(reg.get_agent("p")->last_activity, t0);

  std::this_thread::sleep_for(1ms);  // a distinct clock reading, not a timing assertion
  EXPECT_TRUE(reg.update_agent_status("p", AgentStatus::Active));
  auto info = reg.get_agent("p");
  EXPECT_EQ(info->status, AgentStatus::Active);
  EXPECT_GT(info->last_activity, t0);

  // Updating an unknown project fails and creates no entry.
  EXPECT_FALSE(reg.update_agent_status("unknown", AgentStatus::Active));
  EXPECT_FALSE(reg.has_agent("unknown"));
}

// This overload only changes the status when the entry's session matches.
TEST_F(AgentRegistryTest, SessionScopedStatusUpdateIgnoresOtherSessions) {
  publish(reg, "p", "current", AgentStatus::Idle);
  EXPECT_FALSE(reg.update_agent_status("p", "older", AgentStatus::Active));
  EXPECT_EQ(reg.status_of("p"), AgentStatus::Idle);
  EXPECT_TRUE(reg.update_agent_status("p", "current", AgentStatus::Active));
  EXPECT_EQ(reg.status_of("p"), AgentStatus::Active);
  EXPECT_FALSE(reg.update_agent_status("nobody", "current", AgentStatus::Active));
  EXPECT_FALSE(reg.has_agent("nobody"));
}

// update_session_mapping replaces both directions together and never creates an entry.
TEST_F(AgentRegistryTest, UpdateSessionMappingKeepsBothDirectionsInStep) {
  reg.update_session_mapping("p", "s1");
  EXPECT_EQ(reg.session_of_project("p"), "s1");
  EXPECT_EQ(reg.project_of_session("s1"), "p");
  // Setting the same pair again is a no-op: still one mapping.
  reg.update_session_mapping("p", "s1");
  EXPECT_EQ(reg.registry_counts().second, 1u);
  reg.update_session_mapping("p", "s2");
  EXPECT_EQ(reg.session_of_project("p"), "s2");
  EXPECT_EQ(reg.project_of_session("s2"), "p");
  // Moving p to s2 drops the reverse mapping of s1.
  EXPECT_FALSE(reg.project_of_session("s1"));
  EXPECT_FALSE(reg.has_agent("p"));  // agent_info_map untouched
}

// A later registration for the same project replaces the entry and the old session mapping.
TEST_F(AgentRegistryTest, RegisterAgentMapsOnlyTheNewSession) {
  reg.register_agent("p", "s1", test::agent_info("p", "s1", AgentStatus::Active));
  reg.register_agent("p", "s2", test::agent_info("p", "s2", AgentStatus::Active));
  EXPECT_EQ(reg.session_of_project("p"), "s2");
  EXPECT_FALSE(reg.project_of_session("s1"));
  auto by_session = reg.get_agent_by_session("s2");
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->project_id, "p");
  EXPECT_FALSE(reg.get_agent_by_session("s1"));
  // Two registrations for one project leave one entry.
  EXPECT_EQ(reg.agents().size(), 1u);
}

// Reservations, status events, registrations and removals racing on a few projects: the registry
// stays consistent (every mapping pair agrees, counter within bounds) and nothing deadlocks.
TEST_F(AgentRegistryTest, MixedConcurrentTrafficKeepsTheRegistryConsistent) {
  // Six threads on four projects make conflicting operations on one project frequent.
  constexpr int kThreads = 6;
  constexpr int kIterations = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        // (i + t) % 4 spreads threads over p0..p3, each with three possible sessions.
        const std::string project = "p" + std::to_string((i + t) % 4);
        const std::string session = project + "-s" + std::to_string(i % 3);
        // Picks one of six operations; e.g. t = 2, i = 5 gives 37 % 6 = 1, a registration.
        switch ((i * 7 + t) % 6) {
          case 0:
            // Only odd i commits; even i undoes its reservation right away.
            if (auto g = PendingGuard::try_new(reg, project); g && i % 2) g->commit();
            break;
          case 1: {
            // Acquisition can fail at the limit; the result is recorded, so removal gives back
            // only slots actually taken.
            const bool slot = reg.try_acquire_session_slot();
            reg.register_agent(project, session, test::agent_info(project, session, AgentStatus::Active), slot);
            break;
          }
          case 2: reg.update_agent_status(project, session, AgentStatus::Idle); break;
          case 3: reg.remove_by_project_if_session(project, session); break;
          case 4: reg.update_session_mapping(project, session); break;
          case 5: reg.clear_pending_placeholder(project); break;
        }
        // The counter must stay within the limit at every step, not only at the end.
        EXPECT_LE(reg.active_sessions(), kSessionSlotLimit);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int p = 0; p < 4; ++p) {
    const std::string project = "p" + std::to_string(p);
    // Every remaining project-to-session mapping must have a matching reverse mapping.
    if (auto s = reg.session_of_project(project)) {
      EXPECT_EQ(reg.project_of_session(*s), project);
    }
    // Removing each project gives back any slot its entry still holds.
    reg.remove_by_project(project);
  }
  EXPECT_EQ(reg.active_sessions(), 0u);  // every slot came back with the entry that took it
}

}  // namespace
}  // namespace brelm::agent_runner
