#pragma once
// The runner's one record of which project has an agent, in which protocol session and state.
//
// Every project has at most one entry. All three maps and the slot counter live behind one
// reader-writer lock, so every operation here (compound ones included) is atomic; no lock is held
// when an operation returns, and a released agent handle is always dropped outside the lock.
#include <agent_abstraction/session_types.hpp>
#include <platform/cancellation.hpp>
#include <shared_types/model_provider.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::agent_runner {

// The state of a project's agent, one byte.
enum class AgentStatus : std::uint8_t { Pending = 0, Active = 1, Idle = 2, Terminating = 3 };

// "Pending", "Active", "Idle", "Terminating".
std::string_view to_string(AgentStatus s);

// Pending and Active agents refuse a new prompt (the chat core answers "9010").
inline bool is_busy(AgentStatus s) { return static_cast<std::uint8_t>(s) < 2; }

using TimePoint = std::chrono::system_clock::time_point;  // UTC, nanosecond resolution

// One project's agent. Copies share the senders and the agent handle, so a copy reaches the same
// agent as the registry entry; it is otherwise independent of the registry.
struct AgentInfo {
  std::string project_id;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  std::optional<std::string> request_id;  // absent in placeholders and session-manager entries
  std::string session_id;                 // "pending" in a Pending placeholder
  agent_abstraction::PromptSender prompt_tx;
  agent_abstraction::CancelSender cancel_tx;
  std::optional<agent_abstraction::AgentHandle> lifecycle_handle;  // keeps the agent alive; absent in placeholders
  TimePoint last_activity{};  // creation and every status change
  TimePoint created_at{};
  AgentStatus status = AgentStatus::Idle;
};

// A reservation without an agent behind it (the chat core's placeholder).
inline bool is_bare_placeholder(const AgentInfo& info) {
  return info.status == AgentStatus::Pending && !info.lifecycle_handle.has_value();
}

inline constexpr std::size_t kSessionSlotLimit = 10;
inline constexpr std::string_view kPendingSessionId = "pending";

// Set by the runner start, never reset; the worker heartbeat reads it for its log form.
extern std::atomic<bool> UNLIMITED_MODE;

class AgentRegistry;

// Exclusive access to one project's entry, handed to AgentRegistry::with_entry. Valid only inside
// the callback; the callback must not call the registry (its lock is held).
class AgentEntry {
 public:
  const std::string& project_id() const { return project_id_; }
  bool present() const;
  // The chat request the present entry is reserved for (PendingGuard::reservation_id); 0 when
  // none or absent. A Pending entry replaced by a Pending one passes it on.
  std::uint64_t reservation() const;
  // The entry, or nullptr when the project has none. Fields may be changed in place.
  AgentInfo* get();
  const AgentInfo* get() const;
  // Inserts a new entry or replaces the present one whole. A replaced entry (and the agent handle
  // it holds) is released after the lock; a session slot it held is given back.
  void insert(AgentInfo info);

 private:
  friend class AgentRegistry;
  struct Impl;
  AgentEntry(std::string project_id, Impl& impl) : project_id_(std::move(project_id)), impl_(impl) {}
  std::string project_id_;
  Impl& impl_;
};

class AgentRegistry {
 public:
  AgentRegistry();
  ~AgentRegistry();
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  // ---- Lookups (copies; exact match of the key) ----
  std::optional<AgentInfo> get_agent(std::string_view project_id) const;
  // The project that session_to_project names for the session, then that project's entry.
  std::optional<AgentInfo> get_agent_by_session(std::string_view session_id) const;
  // Whether some agent's entry holds this session id.
  bool has_agent_with_session(std::string_view session_id) const;
  bool has_agent(std::string_view project_id) const;
  // The stop of the agent start for the chat request that reserved the project (its
  // PendingGuard::reservation_id): cancelled when the entry leaves the registry. Nothing when the
  // project's entry no longer carries that reservation (it was stopped, perhaps reserved anew).
  std::optional<platform::CancellationToken> reservation_stop(std::string_view project_id,
                                                             std::uint64_t reservation) const;
  // Whether the project's entry still carries `reservation`.
  bool holds_reservation(std::string_view project_id, std::uint64_t reservation) const;
  // Only the tests ask: they see the status a notifier left.
  std::optional<AgentStatus> status_of(std::string_view project_id) const;
  std::optional<std::string> session_of_project(std::string_view project_id) const;  // project_to_session
  std::optional<std::string> project_of_session(std::string_view session_id) const;  // session_to_project
  // (entries of agent_info_map, entries of project_to_session).
  std::pair<std::size_t, std::size_t> registry_counts() const;
  // A snapshot of every entry, in project order (cleanup, heartbeat, status route).
  std::vector<AgentInfo> agents() const;
  // Occupied session slots.
  std::size_t active_sessions() const;
  // Whether the project's entry holds `session_id` with an agent other than `agent_id`: the agent
  // was replaced by one that resumed its session. False when `agent_id` is 0 (not known).
  bool session_taken_over(std::string_view project_id, std::string_view session_id, std::uint64_t agent_id) const;
  // Whether the project's entry is an agent (not a bare reservation) that holds another session
  // than `session_id`: an event of `session_id` for the project then comes from an agent it has left.
  bool holds_another_session(std::string_view project_id, std::string_view session_id) const;

  // ---- Changes ----

  // Registers the agent of a newly created session: both mappings, the entry (replaced whole),
  // and the reverse mapping of the project's previous session dropped. `took_slot` records that
  // the caller took a session slot for it; only such an entry gives a slot back when it leaves.
  void register_agent(std::string project_id, std::string session_id, AgentInfo info,
                      bool took_slot = false);

  // project_to_session[p] = s and session_to_project[s] = p; the previous session's reverse
  // mapping is dropped. agent_info_map is not touched. Nothing happens when p already maps to s.
  void update_session_mapping(std::string_view project_id, std::string_view session_id);

  // Takes one of the 10 slots; false when all are taken.
  bool try_acquire_session_slot();
  // Gives one slot back; never below 0 (warns instead).
  void release_session_slot();

  // Removes the project's entry and mappings; the removed entry is returned (its agent handle is
  // released when the caller drops it). A slot is given back only if the entry had taken one.
  std::optional<AgentInfo> remove_by_project(std::string_view project_id);
  // Compare-and-remove: only an entry that still holds `session_id` is removed, together with the
  // mappings that still pair the project with that session. A newer session's entry stays.
  std::optional<AgentInfo> remove_by_project_if_session(std::string_view project_id,
                                                        std::string_view session_id);
  // Removes the entry only if `pred` holds for it (checked under the lock).
  std::optional<AgentInfo> remove_by_project_if(std::string_view project_id,
                                                const std::function<bool(const AgentInfo&)>& pred);

  // Sets the status (and last_activity) in one step under the lock; nothing when the entry is
  // absent or already has that status. Returns whether the status changed.
  bool update_agent_status(std::string_view project_id, AgentStatus status);
  // The same, applied only when the entry holds `session_id` (an event of an older or another
  // session must not move the project's current agent).
  bool update_agent_status(std::string_view project_id, std::string_view session_id,
                           AgentStatus status);

  // Undoes a reservation that is still Pending: a bare placeholder is removed, a live agent that
  // was reserved goes back to Idle. Any other entry is left alone, and so is an entry reserved
  // for another request than `reservation` when it is given.
  void clear_pending_placeholder(std::string_view project_id,
                                 std::optional<std::uint64_t> reservation = std::nullopt);

  // Runs `fn` with exclusive access to the project's entry (present or not), for check-then-act
  // steps such as the session manager's publish.
  void with_entry(std::string_view project_id, const std::function<void(AgentEntry&)>& fn);

 private:
  friend class PendingGuard;
  friend class AgentEntry;
  struct Entry;
  struct State;
  enum class ReserveKind : std::uint8_t { Placeholder, Live, Unchanged };
  struct Reservation {
    ReserveKind kind;
    std::uint64_t stamp;
    std::uint64_t id;
  };
  std::expected<Reservation, AgentStatus> reserve(const std::string& project_id);
  void release_reservation(const std::string& project_id, Reservation r);
  bool update_status_where(std::string_view project_id, std::optional<std::string_view> session_id,
                           AgentStatus status);
  std::optional<AgentInfo> remove_where(std::string_view project_id,
                                        const std::function<bool(const AgentInfo&)>* pred,
                                        std::optional<std::string_view> session_id);

  std::unique_ptr<State> state_;
};

// The process-wide registry: created on first use, never destroyed.
AgentRegistry& AGENT_REGISTRY();

// A chat request's reservation of its project, between the busy test and the hand-over.
//
// try_new is the busy test and the reservation in one step under the registry lock, looking at
// the requested project only: of two concurrent reservations of a project exactly one wins. An
// Idle entry becomes Pending, an absent one gets a Pending placeholder, a Terminating one passes
// unchanged; a Pending or Active entry refuses with its status.
//
// Dropped uncommitted, the guard undoes exactly what it did, and only while the entry it made
// Pending is still there and Pending: a placeholder is removed, a live agent goes back to Idle.
class PendingGuard {
 public:
  static std::expected<PendingGuard, AgentStatus> try_new(AgentRegistry& registry,
                                                          std::string project_id);

  PendingGuard(PendingGuard&& o) noexcept;
  PendingGuard& operator=(PendingGuard&& o) noexcept;
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard();

  // From now on the request task and the notifiers own the entry's state.
  void commit();
  const std::string& project_id() const { return project_id_; }
  // This request's reservation: a launch for it publishes only while the project's entry still
  // carries it; a stop that removed the entry, or a newer request's reservation, ends the launch.
  std::uint64_t reservation_id() const { return reservation_.id; }

 private:
  PendingGuard(AgentRegistry* registry, std::string project_id, AgentRegistry::Reservation r)
      : registry_(registry), project_id_(std::move(project_id)), reservation_(r) {}
  void release();

  AgentRegistry* registry_ = nullptr;  // null once moved from
  std::string project_id_;
  AgentRegistry::Reservation reservation_{};
  bool committed_ = false;
};

}  // namespace brelm::agent_runner
