/*
 * Filters file-system events down to session-file changes on the watcher's thread and pushes them
 * through a bounded queue to a debounce thread, which clears the cache once no event has arrived
 * for kDelay. SessionFileWatcher::start makes sure the projects directory exists, creates and arms
 * the watcher, stores it with the queue, and only then starts the debounce thread. The parts live
 * in a shared State, and the thread captures copies of what it needs rather than the watcher
 * object. The destructor sets the ending flag, closes the queue, drops the watcher and joins the
 * thread, in that order. SessionFiles ties a cache, this watcher and a scanner together, and the
 * watcher starts on the first check.
 */
#include <agent_abstraction/session_file_scanner.hpp>
#include <agent_abstraction/session_file_watcher.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <system_error>

namespace brelm::agent_abstraction {

namespace fs = std::filesystem;

// ---- queue ----

SessionEventQueue::SessionEventQueue(std::size_t capacity) : capacity_(capacity) {}

bool SessionEventQueue::send(FsEvent event) {
  std::unique_lock lock(mutex_);
  // The watcher's thread blocks here while the queue holds `capacity_` events. Only a receive or
  // close() wakes it, which is why the destructor closes the queue before it stops the watcher.
  cv_.wait(lock, [&] { return closed_ || events_.size() < capacity_; });
  if (closed_) return false;
  events_.push_back(std::move(event));
  // One condition variable serves both a waiting sender and the waiting receiver, so all waiters
  // are woken and each rechecks its own predicate.
  cv_.notify_all();
  return true;
}

std::optional<FsEvent> SessionEventQueue::recv_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool& closed_and_empty) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return closed_ || !events_.empty(); };
  if (deadline)
    cv_.wait_until(lock, *deadline, ready);
  else
    cv_.wait(lock, ready);
  // After a timed-out wait both tests are false, so the caller sees nullopt with
  // `closed_and_empty` false, meaning the deadline passed. Events still queued are handed out even
  // after close.
  closed_and_empty = closed_ && events_.empty();
  if (events_.empty()) return std::nullopt;
  FsEvent ev = std::move(events_.front());
  events_.pop_front();
  // A slot is now free, which wakes a sender blocked at capacity.
  cv_.notify_all();
  return ev;
}

void SessionEventQueue::close() {
  std::lock_guard lock(mutex_);
  // The flag is set under the lock so that a waiter between its predicate check and its wait
  // cannot miss the wakeup.
  closed_ = true;
  cv_.notify_all();
}

// ---- callback ----

namespace {

bool has_jsonl_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // A name whose only dot is its first character (".jsonl") has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  // The comparison uses the last dot and is case-sensitive: "a.b.jsonl" passes, while "x.JSONL"
  // and "x.jsonl.tmp" do not.
  return std::string_view(name).substr(dot + 1) == "jsonl";
}

}  // namespace

bool is_session_file_event(const FsEvent& event) {
  // Overflow events are forwarded whatever their paths, since what changed is unknown.
  if (event.need_rescan) return true;
  bool any = false;
  for (const auto& p : event.paths)
    if (has_jsonl_extension(p)) {
      any = true;
      break;
    }
  if (!any) return false;
  // Events of kind Any, Access or Other are dropped even when they name a ".jsonl" file.
  return event.kind == FsEventKind::Create || event.kind == FsEventKind::Modify ||
         event.kind == FsEventKind::Remove;
}

void on_session_file_event(FsWatchResult result, SessionEventQueue& queue) {
  if (!result) {
    // The failed result is only logged, so cached entries stay until their ttl runs out.
    SPDLOG_ERROR("❌ [文件监听] 监听错误: {}", result.error());
    return;
  }
  if (!is_session_file_event(*result)) return;
  // send only fails once the queue is closed, which happens during teardown or after a failed
  // watch; the event is then dropped.
  if (!queue.send(std::move(*result))) SPDLOG_ERROR("❌ [文件监听] 发送事件失败: {}", "channel closed");
}

// ---- debounce ----

void SessionEventDebouncer::on_event(const FsEvent& event, const fs::path& projects_dir,
                                     Clock::time_point now) {
  // The overflow flag persists until the next deadline, so a single clearing is owed even if no
  // path qualifies.
  if (event.need_rescan) overflow_ = true;
  for (const auto& p : event.paths) {
    auto pit = p.begin();
    auto dit = projects_dir.begin();
    // Walks `projects_dir` and the event path component by component. With dir
    // "/h/.claude/projects" and path "/h/.claude/projects/-a-b/x.jsonl" the loop ends with `pit`
    // on "-a-b".
    for (; dit != projects_dir.end() && pit != p.end(); ++dit, ++pit) {
      // A trailing separator of the directory leaves an empty last component.
      if (dit->empty()) break;
      if (*dit != *pit) break;
    }
    // The path counts only when the whole directory matched (or only its empty trailing component
    // is left) and the path has at least one more component. The directory itself and paths
    // outside it add nothing.
    const bool below = (dit == projects_dir.end() || dit->empty()) && pit != p.end();
    if (!below) continue;
    // An empty next component comes from a path such as ".../projects/" with a trailing separator;
    // it names no project folder.
    if (pit->empty()) continue;
    pending_.insert(pit->string());
  }
  // Every event pushes the deadline kDelay further on, even one that added no name. A steady
  // stream of events therefore postpones the clearing until it pauses.
  deadline_ = now + kDelay;
}

std::size_t SessionEventDebouncer::on_deadline() {
  // With no deadline, the next receive waits without limit until an event arrives.
  deadline_.reset();
  std::size_t clearings = 0;
  if (!pending_.empty()) {
    SPDLOG_DEBUG("📁 [文件监听] 防抖触发，刷新 {} 个项目目录", pending_.size());
    for (const auto& name : pending_) {
      SPDLOG_DEBUG("🔄 [文件监听] 检测到项目目录变化: {}，清除缓存", name);
      // Names are only counted, never passed on. Three changed folders yield three calls to the
      // caller's full invalidate_all.
      ++clearings;
    }
    pending_.clear();
  }
  if (overflow_) {
    overflow_ = false;
    // An overflow adds a clearing only when no names were pending.
    if (clearings == 0) {
      SPDLOG_WARN("⚠️ [文件监听] 事件队列溢出，清除缓存");
      clearings = 1;
    }
  }
  return clearings;
}

void debounce_session_events(SessionEventQueue& queue,
                             const std::function<fs::path()>& projects_dir,
                             const std::function<void()>& invalidate_all,
                             const std::atomic<bool>* ending) {
  SessionEventDebouncer debouncer;
  for (;;) {
    bool closed_and_empty = false;
    // While no deadline is set this waits without limit; otherwise it returns nullopt once the
    // deadline passes.
    auto ev = queue.recv_until(debouncer.deadline(), closed_and_empty);
    if (ev) {
      // The projects directory is resolved anew for each event, so a changed directory takes
      // effect without a restart.
      debouncer.on_event(*ev, projects_dir(), SessionEventDebouncer::Clock::now());
      continue;
    }
    if (closed_and_empty) {
      // The owner's end closes the queue on purpose: only a queue that closes otherwise is news.
      if (ending == nullptr || !ending->load()) SPDLOG_WARN("⚠️ [文件监听] 事件接收通道已关闭");
      return;
    }
    // A nullopt that is neither an event nor closure comes from the timed wait. The clock recheck
    // makes sure clearing happens only once the deadline has truly passed.
    if (debouncer.deadline() && SessionEventDebouncer::Clock::now() >= *debouncer.deadline()) {
      // Each clearing due is a whole-cache invalidate_all; the count from on_deadline sets how
      // many calls are made.
      for (std::size_t n = debouncer.on_deadline(); n > 0; --n) invalidate_all();
    }
  }
}

// ---- watcher ----

struct SessionFileWatcher::State {
  std::function<fs::path()> projects_dir;
  std::function<void()> invalidate_all;
  // Set before setup starts, so a concurrent start returns at once. It is reset on every failure
  // path so that a later call retries.
  std::atomic<bool> started{false};
  std::mutex slot_mutex;  // guards the live watcher, the queue and the debounce thread
  std::unique_ptr<FsWatcher> watcher;
  std::shared_ptr<SessionEventQueue> queue;
  std::thread debounce;
  // Set by the owner's end before it closes the queue (read by the debounce thread).
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
};

SessionFileWatcher::SessionFileWatcher(std::function<fs::path()> projects_dir,
                                       std::function<void()> invalidate_all)
    : state_(std::make_shared<State>()) {
  state_->projects_dir = std::move(projects_dir);
  state_->invalidate_all = std::move(invalidate_all);
}

SessionFileWatcher::~SessionFileWatcher() {
  std::unique_ptr<FsWatcher> watcher;
  std::shared_ptr<SessionEventQueue> queue;
  std::thread debounce;
  {
    // The parts are moved out under the lock and torn down after it is released, so joining the
    // thread never holds `slot_mutex`.
    std::lock_guard lock(state_->slot_mutex);
    watcher = std::move(state_->watcher);
    queue = std::move(state_->queue);
    debounce = std::move(state_->debounce);
  }
  // The watcher's thread may be blocked in a send: close first so it can finish, then stop it.
  state_->ending->store(true);
  if (queue) queue->close();
  // Destroying the FsWatcher stops the watch and joins its thread, which can no longer be stuck in
  // send because the queue is closed.
  watcher.reset();
  // The debounce loop returns once the closed queue is empty, so this join ends. `ending` is
  // already true, so no warning is logged.
  if (debounce.joinable()) debounce.join();
}

bool SessionFileWatcher::running() const {
  std::lock_guard lock(state_->slot_mutex);
  // Becomes true at the first locked section of a successful start, which is before the debounce
  // thread has been stored.
  return state_->watcher != nullptr;
}

void SessionFileWatcher::start() {
  auto& st = *state_;
  // exchange returns the previous value, so only the first caller goes on. A second caller returns
  // even while the first is still setting up.
  if (st.started.exchange(true)) {
    SPDLOG_DEBUG("🔍 [文件监听] 监听器已在运行");
    return;
  }

  const fs::path dir = st.projects_dir();
  std::error_code ec;
  // An error from exists is treated as "not there", and creation is tried anyway; only a creation
  // error aborts the start.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      SPDLOG_WARN("⚠️ [文件监听] 无法创建 projects 目录: {}", ec.message());
      st.started.store(false);
      return;
    }
  }

  auto queue = std::make_shared<SessionEventQueue>(100);
  auto watcher = FsWatcher::create(
      [queue](FsWatchResult r) { on_session_file_event(std::move(r), *queue); });
  if (!watcher) {
    SPDLOG_ERROR("❌ [文件监听] 创建监听器失败: {}", watcher.error());
    st.started.store(false);
    return;
  }
  if (auto w = (*watcher)->watch_recursive(dir); !w) {
    SPDLOG_ERROR("❌ [文件监听] 监听目录失败: {}", w.error());
    st.started.store(false);
    // Closing first means a callback already blocked in send returns; the watcher is then
    // destroyed when this function returns.
    queue->close();
    return;
  }

  {
    std::lock_guard lock(st.slot_mutex);
    st.watcher = std::move(*watcher);
    st.queue = queue;
  }
  SPDLOG_INFO("👁️ [文件监听] 开始监听目录: {}", dir.string());
  // The debounce loop gets a thread of its own: the watcher outlives any one async runtime.
  std::thread t([queue, projects_dir = st.projects_dir, invalidate = st.invalidate_all, ending = st.ending] {
    debounce_session_events(*queue, projects_dir, invalidate, ending.get());
  });
  {
    std::lock_guard lock(st.slot_mutex);
    st.debounce = std::move(t);
  }
  SPDLOG_INFO("✅ [文件监听] 监听器启动完成");
}

// The scanner calls `watcher_.start()` before each check; after the first successful start, later
// calls only log and return.
SessionFiles::SessionFiles(std::function<fs::path()> projects_dir)
    : watcher_(projects_dir, [this] { cache_.invalidate_all(); }),
      scanner_(cache_, projects_dir, [this] { watcher_.start(); }) {}

boost::asio::awaitable<bool> SessionFiles::exists(std::string session_id, std::string project_path,
                                                  platform::BlockingPool& pool) const {
  co_return co_await scanner_.session_file_exists(std::move(session_id), std::move(project_path), pool);
}

boost::asio::awaitable<bool> session_file_exists(std::shared_ptr<const SessionFiles> files, std::string session_id,
                                                 std::string project_path, platform::BlockingPool& pool) {
  // `files` is a coroutine parameter, so the frame owns the shared_ptr and SessionFiles stays
  // alive across the suspension in exists.
  co_return co_await files->exists(std::move(session_id), std::move(project_path), pool);
}

}  // namespace brelm::agent_abstraction
