/*
 * Keeps the process-wide table of agents per project, the project-to-session and
 * session-to-project maps, and a count of session slots capped at kSessionSlotLimit. Reads take
 * the shared lock and changes take the unique lock. An entry that leaves the table is moved out
 * and destroyed after the lock is released, so its agent handle is never dropped under it. A chat
 * request first reserves a project, usually through PendingGuard. It gets a Pending placeholder
 * when the project has no entry, or an Idle entry switched to Pending; it later commits, or the
 * guard undoes the reservation unless the entry's stamp shows it was replaced. Removing an entry
 * gives back a slot only if that entry took one, and cancels the stop token of any start still in
 * progress.
 */
#include <agent_runner/agent_registry.hpp>

#include <agent_abstraction/lifecycle.hpp>
#include <platform/cancellation.hpp>

#include <shared_types/debug_form.hpp>

#include <spdlog/spdlog.h>

#include <mutex>

namespace brelm::agent_runner {

std::atomic<bool> UNLIMITED_MODE{false};

std::string_view to_string(AgentStatus s) {
  switch (s) {
    case AgentStatus::Pending: return "Pending";
    case AgentStatus::Active: return "Active";
    case AgentStatus::Idle: return "Idle";
    case AgentStatus::Terminating: return "Terminating";
  }
  // Reached only for a value outside the four named statuses.
  return "Unknown";
}

// ---- State ----

struct AgentRegistry::Entry {
  AgentInfo info;
  std::uint64_t stamp = 0;   // identity of this entry, new on every insert or replacement
  bool holds_slot = false;   // a session slot was taken for it
  bool placeholder = false;  // inserted by a reservation; no agent behind it
  std::uint64_t reservation = 0;  // the chat request it is reserved for
  // The stop of that request's agent start: cancelled when the entry is removed (the project is
  // stopped), so a start still in progress gives up at once.
  std::optional<platform::CancellationToken> project_stop{};
};

struct AgentRegistry::State {
  // Guards the three maps and next_stamp. active_sessions is atomic and is changed without it.
  mutable std::shared_mutex mu;
  std::map<std::string, Entry, std::less<>> agent_info_map;
  std::map<std::string, std::string, std::less<>> project_to_session;
  // Inverse of project_to_session, changed in the same locked steps by register_agent,
  // update_session_mapping and remove_where.
  std::map<std::string, std::string, std::less<>> session_to_project;
  std::atomic<std::size_t> active_sessions{0};
  std::uint64_t next_stamp = 1;  // under mu
};

struct AgentEntry::Impl {
  AgentRegistry& registry;
  AgentRegistry::State& state;
  std::vector<AgentRegistry::Entry> released;  // dropped after the lock
};

AgentRegistry::AgentRegistry() : state_(std::make_unique<State>()) {}
AgentRegistry::~AgentRegistry() = default;

AgentRegistry& AGENT_REGISTRY() {
  static AgentRegistry* const registry = new AgentRegistry();  // never destroyed
  return *registry;
}

// ---- Lookups ----

std::optional<AgentInfo> AgentRegistry::get_agent(std::string_view project_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  if (it == state_->agent_info_map.end()) return std::nullopt;
  return it->second.info;
}

std::optional<AgentInfo> AgentRegistry::get_agent_by_session(std::string_view session_id) const {
  std::shared_lock lock(state_->mu);
  // Two lookups: a session still mapped to a project whose entry is gone gives nullopt.
  auto p = state_->session_to_project.find(session_id);
  if (p == state_->session_to_project.end()) return std::nullopt;
  auto it = state_->agent_info_map.find(p->second);
  if (it == state_->agent_info_map.end()) return std::nullopt;
  return it->second.info;
}

bool AgentRegistry::has_agent_with_session(std::string_view session_id) const {
  std::shared_lock lock(state_->mu);
  // Compares each entry's own session_id rather than using session_to_project, scanning all
  // entries.
  for (const auto& [_, e] : state_->agent_info_map) {
    if (e.info.session_id == session_id) return true;
  }
  return false;
}

std::optional<platform::CancellationToken> AgentRegistry::reservation_stop(std::string_view project_id,
                                                                         std::uint64_t reservation) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  // A stale reservation number gives nullopt. This happens when the entry was replaced without
  // carrying it over, or was reserved again.
  if (it == state_->agent_info_map.end() || it->second.reservation != reservation) return std::nullopt;
  return it->second.project_stop;
}

bool AgentRegistry::holds_reservation(std::string_view project_id, std::uint64_t reservation) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  return it != state_->agent_info_map.end() && it->second.reservation == reservation;
}

bool AgentRegistry::has_agent(std::string_view project_id) const {
  std::shared_lock lock(state_->mu);
  return state_->agent_info_map.contains(project_id);
}

std::optional<AgentStatus> AgentRegistry::status_of(std::string_view project_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  if (it == state_->agent_info_map.end()) return std::nullopt;
  return it->second.info.status;
}

std::optional<std::string> AgentRegistry::session_of_project(std::string_view project_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->project_to_session.find(project_id);
  if (it == state_->project_to_session.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AgentRegistry::project_of_session(std::string_view session_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->session_to_project.find(session_id);
  if (it == state_->session_to_project.end()) return std::nullopt;
  return it->second;
}

std::pair<std::size_t, std::size_t> AgentRegistry::registry_counts() const {
  std::shared_lock lock(state_->mu);
  // The two counts can differ: a placeholder from reserve has an entry but no session mapping.
  return {state_->agent_info_map.size(), state_->project_to_session.size()};
}

std::vector<AgentInfo> AgentRegistry::agents() const {
  std::shared_lock lock(state_->mu);
  std::vector<AgentInfo> out;
  out.reserve(state_->agent_info_map.size());
  for (const auto& [_, e] : state_->agent_info_map) out.push_back(e.info);
  return out;
}

std::size_t AgentRegistry::active_sessions() const { return state_->active_sessions.load(); }

// ---- Slots ----

bool AgentRegistry::try_acquire_session_slot() {
  // On failure, compare_exchange_weak reloads n, so the limit is checked again against the fresh
  // count. When two callers race at limit - 1, one succeeds and the other returns false.
  auto n = state_->active_sessions.load();
  for (;;) {
    if (n >= kSessionSlotLimit) return false;
    if (state_->active_sessions.compare_exchange_weak(n, n + 1)) {
      SPDLOG_DEBUG("🎯 [原子槽位] 成功获取槽位: {}/{}", n + 1, kSessionSlotLimit);
      return true;
    }
  }
}

void AgentRegistry::release_session_slot() {
  auto n = state_->active_sessions.load();
  for (;;) {
    // Stops the unsigned count from wrapping to its maximum when more releases than acquisitions
    // arrive.
    if (n == 0) {
      SPDLOG_WARN("⚠️ [原子槽位] 尝试释放槽位但计数器已为 0，跳过操作（防止溢出）");
      return;
    }
    if (state_->active_sessions.compare_exchange_weak(n, n - 1)) {
      SPDLOG_DEBUG("🔓 [原子槽位] 释放槽位: {} → {}", n, n - 1);
      return;
    }
  }
}

// ---- Changes ----

void AgentRegistry::register_agent(std::string project_id, std::string session_id, AgentInfo info,
                                   bool took_slot) {
  // Declared outside the lock scope so that the replaced entry is destroyed after the lock is
  // released.
  std::optional<Entry> replaced;
  {
    std::unique_lock lock(state_->mu);
    std::optional<std::string> old_session;
    if (auto it = state_->project_to_session.find(project_id);
        it != state_->project_to_session.end()) {
      old_session = std::exchange(it->second, session_id);
    } else {
      state_->project_to_session.emplace(project_id, session_id);
    }
    // insert_or_assign: a session that was mapped to another project now points to this one.
    state_->session_to_project.insert_or_assign(session_id, project_id);

    // Fields in order: info, a new stamp, holds_slot, placeholder false. The reservation is 0 with
    // no stop token, so, unlike AgentEntry::insert, a reservation on the replaced entry is not
    // carried over.
    Entry entry{std::move(info), state_->next_stamp++, took_slot, false};
    if (auto it = state_->agent_info_map.find(project_id); it != state_->agent_info_map.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
      // The replaced entry leaves the registry: a slot it took leaves with it.
      if (replaced->holds_slot) release_session_slot();
    } else {
      state_->agent_info_map.emplace(project_id, std::move(entry));
    }

    // Project p moving from s1 to s2 erases s1's reverse mapping. Re-registering the same session
    // erases nothing.
    if (old_session && *old_session != session_id) {
      state_->session_to_project.erase(*old_session);
      SPDLOG_DEBUG("🔄 [Registry] 清理旧 session 映射: project={}, old_session={}", project_id,
                    *old_session);
    }
    SPDLOG_INFO("✅ [Registry] 注册 Agent: project={}, session={}", project_id, session_id);
  }
  // `replaced` (and the agent handle it holds) is dropped here, outside the lock.
}

void AgentRegistry::update_session_mapping(std::string_view project_id,
                                           std::string_view session_id) {
  std::unique_lock lock(state_->mu);
  std::optional<std::string> old;
  if (auto it = state_->project_to_session.find(project_id);
      it != state_->project_to_session.end()) {
    // The same session changes nothing and logs nothing.
    if (it->second == session_id) return;
    old = std::exchange(it->second, std::string(session_id));
  } else {
    state_->project_to_session.emplace(std::string(project_id), std::string(session_id));
  }
  state_->session_to_project.insert_or_assign(std::string(session_id), std::string(project_id));
  if (!old) {
    SPDLOG_INFO("🆕 [Registry] Session 新建: project={}, session={}", project_id, session_id);
  } else {
    // The old reverse mapping goes only after the new one is written, so a lookup of the new
    // session never misses.
    state_->session_to_project.erase(*old);
    SPDLOG_INFO("🔄 [Registry] Session 更新: project={}, {} → {}", project_id, *old, session_id);
  }
}

std::optional<AgentInfo> AgentRegistry::remove_by_project(std::string_view project_id) {
  // Unconditional: the entry and both mappings go if present.
  return remove_where(project_id, nullptr, std::nullopt);
}

std::optional<AgentInfo> AgentRegistry::remove_by_project_if_session(std::string_view project_id,
                                                                     std::string_view session_id) {
  // Removes only while the project's entry is still in that session.
  return remove_where(project_id, nullptr, session_id);
}

std::optional<AgentInfo> AgentRegistry::remove_by_project_if(
    std::string_view project_id, const std::function<bool(const AgentInfo&)>& pred) {
  // Removes only when pred accepts the entry.
  return remove_where(project_id, &pred, std::nullopt);
}

std::optional<AgentInfo> AgentRegistry::remove_where(
    std::string_view project_id, const std::function<bool(const AgentInfo&)>* pred,
    std::optional<std::string_view> session_id) {
  std::unique_lock lock(state_->mu);
  SPDLOG_INFO("🔍 [Registry] remove_by_project 开始: project_id={}", project_id);

  auto it = state_->agent_info_map.find(project_id);
  if (session_id && (it == state_->agent_info_map.end() || it->second.info.session_id != *session_id)) {
    // The project has moved on to another session (or was removed already): leave it alone.
    SPDLOG_INFO("⏭️ [Registry] 跳过移除：项目当前不属于该 session: project_id={}, session={}, 当前 session={}",
                 project_id, *session_id,
                 it == state_->agent_info_map.end() ? std::string_view("None")
                                                    : std::string_view(it->second.info.session_id));
    return std::nullopt;
  }
  // pred runs under the unique lock, so it must not call back into the registry.
  if (pred && (it == state_->agent_info_map.end() || !(*pred)(it->second.info))) {
    SPDLOG_INFO("⏭️ [Registry] 跳过移除：条件不满足: project_id={}", project_id);
    return std::nullopt;
  }

  SPDLOG_INFO("🔍 [Registry] 移除 project_to_session 映射");
  std::optional<std::string> removed_session;
  // The mapping is removed even when no entry exists. With a session filter, it is removed only if
  // it maps to that same session.
  if (auto m = state_->project_to_session.find(project_id);
      m != state_->project_to_session.end() && (!session_id || m->second == *session_id)) {
    removed_session = std::move(m->second);
    state_->project_to_session.erase(m);
  }
  SPDLOG_INFO("🔍 [Registry] project_to_session 移除完成");
  if (removed_session) {
    SPDLOG_INFO("🔍 [Registry] 移除 session_to_project 映射");
    if (auto m = state_->session_to_project.find(*removed_session);
        m != state_->session_to_project.end() && (!session_id || m->second == project_id)) {
      state_->session_to_project.erase(m);
    }
    SPDLOG_INFO("🔍 [Registry] session_to_project 移除完成");
  }

  const bool exists = it != state_->agent_info_map.end();
  SPDLOG_INFO("🔍 [Registry] 准备移除 agent_info_map, project_id={}, 当前 map 长度={}", project_id,
               state_->agent_info_map.size());
  SPDLOG_INFO("🔍 [Registry] agent_info_map key 存在检查: project_id={}, exists={}", project_id,
               exists);
  SPDLOG_INFO("🔍 [Registry] 开始执行 agent_info_map.remove()...");
  std::optional<Entry> removed;
  if (exists) {
    removed = std::move(it->second);
    state_->agent_info_map.erase(it);
  }
  SPDLOG_INFO("🔍 [Registry] agent_info_map.remove() 完成, removed={}, 剩余长度={}",
               removed.has_value(), state_->agent_info_map.size());

  if (removed) {
    SPDLOG_INFO("🗑️ [Registry] 移除 Agent: project={}, session={}", project_id,
                 removed_session);
    // Only an entry that took a slot gives one back: slots are not tied to projects, so a
    // release for an entry that never took one would free another session's slot.
    if (removed->holds_slot) {
      release_session_slot();
      SPDLOG_INFO("✅ [Registry] 已释放槽位: project_id={}", project_id);
    }
  }
  SPDLOG_INFO("🔍 [Registry] remove_by_project 完成: project_id={}", project_id);
  // Unlocked before the stop is cancelled and before the removed entry is destroyed on return.
  lock.unlock();
  if (!removed) return std::nullopt;
  // A start still in progress for the removed entry gives up now, not at its own time limit.
  if (removed->project_stop) removed->project_stop->cancel();
  return std::move(removed->info);
}

bool AgentRegistry::update_agent_status(std::string_view project_id, AgentStatus status) {
  return update_status_where(project_id, std::nullopt, status);
}

bool AgentRegistry::session_taken_over(std::string_view project_id, std::string_view session_id,
                                       std::uint64_t agent_id) const {
  // An agent id of 0 cannot be compared, so it never reports a takeover.
  if (agent_id == 0) return false;
  std::shared_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  if (it == state_->agent_info_map.end()) return false;
  const AgentInfo& info = it->second.info;
  if (info.session_id != session_id || !info.lifecycle_handle || !*info.lifecycle_handle) return false;
  // True only when the project's entry is in the same session but holds a different agent, meaning
  // another agent has taken that session over.
  return (*info.lifecycle_handle)->agent_id() != agent_id;
}

bool AgentRegistry::holds_another_session(std::string_view project_id, std::string_view session_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  // Entries that is_bare_placeholder accepts count as holding no session.
  if (it == state_->agent_info_map.end() || is_bare_placeholder(it->second.info)) return false;
  return it->second.info.session_id != session_id;
}

bool AgentRegistry::update_agent_status(std::string_view project_id, std::string_view session_id,
                                        AgentStatus status) {
  return update_status_where(project_id, session_id, status);
}

bool AgentRegistry::update_status_where(std::string_view project_id,
                                        std::optional<std::string_view> session_id, AgentStatus status) {
  std::unique_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  if (it == state_->agent_info_map.end()) {
    SPDLOG_DEBUG("[Registry] agent_info 不存在，无法更新: project={}", project_id);
    return false;
  }
  auto& info = it->second.info;
  if (session_id && info.session_id != *session_id) {
    SPDLOG_DEBUG("[Registry] agent_info 属于其他 session，跳过状态更新: project={}, session={}, 当前 session={}",
                  project_id, *session_id, info.session_id);
    return false;
  }
  // Setting the current status is not a change: it returns false and leaves last_activity alone.
  if (info.status == status) {
    SPDLOG_DEBUG("[Registry] agent_info 无需更新（条件不满足）: project={}", project_id);
    return false;
  }
  const auto old = info.status;
  info.status = status;
  // last_activity moves only on a real status change.
  info.last_activity = std::chrono::system_clock::now();
  SPDLOG_DEBUG("🔄 [原子状态] 项目[{}]状态: {} -> {}", project_id, to_string(old), to_string(status));
  SPDLOG_DEBUG("[Registry] 原子性更新 agent_info 成功: project={}", project_id);
  return true;
}

void AgentRegistry::clear_pending_placeholder(std::string_view project_id, std::optional<std::uint64_t> reservation) {
  std::optional<Entry> removed;
  {
    std::unique_lock lock(state_->mu);
    auto it = state_->agent_info_map.find(project_id);
    // Only a Pending entry is touched. When a reservation number is given, only the entry reserved
    // under it.
    if (it == state_->agent_info_map.end() || it->second.info.status != AgentStatus::Pending) return;
    if (reservation && it->second.reservation != *reservation) return;
    if (it->second.placeholder) {
      removed = std::move(it->second);
      state_->agent_info_map.erase(it);
      SPDLOG_INFO("🗑️ [Registry] 清理 Pending 占位: project_id={}", project_id);
    } else {
      // A live agent reserved for a prompt that never reached it: it is still usable.
      it->second.info.status = AgentStatus::Idle;
      it->second.info.last_activity = std::chrono::system_clock::now();
      SPDLOG_INFO("↩️ [Registry] 恢复 Idle 状态: project_id={}", project_id);
    }
  }
}

void AgentRegistry::with_entry(std::string_view project_id,
                               const std::function<void(AgentEntry&)>& fn) {
  // impl lives outside the lock scope, so entries that insert releases are destroyed after the
  // lock.
  AgentEntry::Impl impl{*this, *state_, {}};
  {
    std::unique_lock lock(state_->mu);
    AgentEntry entry(std::string(project_id), impl);
    // fn runs under the unique lock. AgentEntry's methods read and change the state without
    // locking and are valid only inside it.
    fn(entry);
  }
  // impl.released (replaced entries and their agent handles) is dropped here, after the lock.
}

bool AgentEntry::present() const { return impl_.state.agent_info_map.contains(project_id_); }

std::uint64_t AgentEntry::reservation() const {
  auto it = impl_.state.agent_info_map.find(project_id_);
  return it == impl_.state.agent_info_map.end() ? 0 : it->second.reservation;
}

AgentInfo* AgentEntry::get() {
  auto it = impl_.state.agent_info_map.find(project_id_);
  return it == impl_.state.agent_info_map.end() ? nullptr : &it->second.info;
}

const AgentInfo* AgentEntry::get() const {
  auto it = impl_.state.agent_info_map.find(project_id_);
  return it == impl_.state.agent_info_map.end() ? nullptr : &it->second.info;
}

void AgentEntry::insert(AgentInfo info) {
  auto& st = impl_.state;
  // A new entry never holds a slot and is never a placeholder.
  AgentRegistry::Entry entry{std::move(info), st.next_stamp++, false, false};
  if (auto it = st.agent_info_map.find(project_id_); it != st.agent_info_map.end()) {
    // The agent a request started takes the place of what the request reserved: the reservation,
    // and the stop of its start, go on with it.
    if ((entry.info.status == AgentStatus::Pending && it->second.info.status == AgentStatus::Pending) ||
        it->second.project_stop) {
      entry.reservation = it->second.reservation;
      entry.project_stop = it->second.project_stop;
    }
    // The replaced entry's slot goes back here. The new entry holds none, because insert always
    // sets holds_slot false.
    if (it->second.holds_slot) impl_.registry.release_session_slot();
    // Moved into released, to be destroyed once with_entry has dropped the lock.
    impl_.released.push_back(std::move(it->second));
    it->second = std::move(entry);
  } else {
    st.agent_info_map.emplace(project_id_, std::move(entry));
  }
}

// ---- Reservation ----

std::expected<AgentRegistry::Reservation, AgentStatus> AgentRegistry::reserve(
    const std::string& project_id) {
  // Made up front so that no channel is built under the lock; unused when the project has an entry.
  auto [prompt_tx, prompt_rx] = agent_abstraction::new_agent_channel_1000<shared_types::acp::PromptRequest>();
  auto [cancel_tx, cancel_rx] =
      agent_abstraction::new_agent_channel_1000<agent_abstraction::SessionCancelRequest>();
  // A placeholder's senders are valid but lead nowhere.
  prompt_rx.close();
  cancel_rx.close();
  // A fresh stop token. It is moved into the entry only when a reservation is made.
  platform::CancellationToken stop;

  std::unique_lock lock(state_->mu);
  auto it = state_->agent_info_map.find(project_id);
  if (it == state_->agent_info_map.end()) {
    const auto now = std::chrono::system_clock::now();
    AgentInfo info{
        .project_id = project_id,
        .model_provider = std::nullopt,
        .request_id = std::nullopt,
        .session_id = std::string(kPendingSessionId),
        .prompt_tx = std::move(prompt_tx),
        .cancel_tx = std::move(cancel_tx),
        .lifecycle_handle = std::nullopt,
        .last_activity = now,
        .created_at = now,
        .status = AgentStatus::Pending,
    };
    const auto stamp = state_->next_stamp++;
    // Fields: info, stamp, no slot, placeholder true, reservation equal to the stamp, then the
    // stop token.
    state_->agent_info_map.emplace(project_id, Entry{std::move(info), stamp, false, true, stamp, std::move(stop)});
    SPDLOG_INFO("📌 [Registry] 创建 Pending 占位: project_id={}", project_id);
    // For a placeholder, stamp and reservation are the same number, for example both 7.
    return Reservation{ReserveKind::Placeholder, stamp, stamp};
  }
  auto& entry = it->second;
  switch (entry.info.status) {
    case AgentStatus::Idle:
      entry.info.status = AgentStatus::Pending;
      entry.info.last_activity = std::chrono::system_clock::now();
      SPDLOG_DEBUG("📌 [Registry] 项目 {} 状态: Idle → Pending", project_id);
      // The reservation comes from the same counter as stamps, so it is always new. The entry
      // keeps its stamp.
      entry.reservation = state_->next_stamp++;
      entry.project_stop = std::move(stop);
      // The unchanged stamp lets release_reservation tell that the entry was not replaced in the
      // meantime.
      return Reservation{ReserveKind::Live, entry.stamp, entry.reservation};
    case AgentStatus::Terminating:
      // Not busy; the agent is on its way out and the new request will replace it.
      entry.reservation = state_->next_stamp++;
      entry.project_stop = std::move(stop);
      // Unchanged: the status stays Terminating, and release_reservation does nothing for it.
      return Reservation{ReserveKind::Unchanged, entry.stamp, entry.reservation};
    case AgentStatus::Pending:
    case AgentStatus::Active:
      break;
  }
  // Pending or Active means busy. The current status is returned as the error.
  return std::unexpected(entry.info.status);
}

void AgentRegistry::release_reservation(const std::string& project_id, Reservation r) {
  // Unchanged reservations changed no status, so there is nothing to undo.
  if (r.kind == ReserveKind::Unchanged) return;
  std::optional<Entry> removed;
  {
    std::unique_lock lock(state_->mu);
    auto it = state_->agent_info_map.find(project_id);
    if (it == state_->agent_info_map.end() || it->second.stamp != r.stamp ||
        it->second.info.status != AgentStatus::Pending) {
      // The entry was replaced or moved on meanwhile: it is no longer ours to undo.
      return;
    }
    // A placeholder has no agent behind it and is removed. A live entry goes back to Idle.
    if (r.kind == ReserveKind::Placeholder) {
      removed = std::move(it->second);
      state_->agent_info_map.erase(it);
      SPDLOG_INFO("🗑️ [Registry] 清理 Pending 占位: project_id={}", project_id);
    } else {
      it->second.info.status = AgentStatus::Idle;
      it->second.info.last_activity = std::chrono::system_clock::now();
      SPDLOG_INFO("↩️ [Registry] 恢复 Idle 状态: project_id={}", project_id);
    }
  }
}

std::expected<PendingGuard, AgentStatus> PendingGuard::try_new(AgentRegistry& registry,
                                                               std::string project_id) {
  auto r = registry.reserve(project_id);
  if (!r) return std::unexpected(r.error());
  SPDLOG_DEBUG("🛡️ [PendingGuard] 创建并设置 Pending 状态: project_id={}", project_id);
  // The guard keeps a pointer to the registry, which must outlive it.
  return PendingGuard(&registry, std::move(project_id), *r);
}

// The moved-from guard gets a null registry, so its destructor undoes nothing.
PendingGuard::PendingGuard(PendingGuard&& o) noexcept
    : registry_(std::exchange(o.registry_, nullptr)),
      project_id_(std::move(o.project_id_)),
      reservation_(o.reservation_),
      committed_(o.committed_) {}

PendingGuard& PendingGuard::operator=(PendingGuard&& o) noexcept {
  if (this != &o) {
    // The guard's own reservation is released first, and undone unless it was committed.
    release();
    registry_ = std::exchange(o.registry_, nullptr);
    project_id_ = std::move(o.project_id_);
    reservation_ = o.reservation_;
    committed_ = o.committed_;
  }
  return *this;
}

PendingGuard::~PendingGuard() { release(); }

void PendingGuard::commit() {
  // After commit the entry stays Pending for the agent start, and release only drops the registry
  // pointer.
  committed_ = true;
  SPDLOG_DEBUG("🛡️ [PendingGuard] 提交成功，保留 Pending 状态: project_id={}", project_id_);
}

void PendingGuard::release() {
  if (!registry_) return;
  // The pointer is cleared before anything else, so a second release, whether explicit or from the
  // destructor, does nothing.
  auto* registry = std::exchange(registry_, nullptr);
  if (committed_) return;
  SPDLOG_DEBUG("🛡️ [PendingGuard] Drop 时自动清理 Pending 状态: project_id={}", project_id_);
  registry->release_reservation(project_id_, reservation_);
}

}  // namespace brelm::agent_runner
