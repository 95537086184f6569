#pragma once
// Watches the agents' projects directory and clears the session-file cache soon after a session
// file changes, so that a resumption check does not wait for cache entries to expire.
#include <agent_abstraction/session_file_scanner.hpp>
#include <platform/blocking_pool.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brelm::agent_abstraction {

// ---- the file-system watcher (recursive; callback on the watcher's own thread) ----

enum class FsEventKind { Any, Access, Create, Modify, Remove, Other };

struct FsEvent {
  FsEventKind kind = FsEventKind::Any;
  std::vector<std::filesystem::path> paths;  // full paths below the watched directory
  // The system dropped events (queue overflow): what changed is unknown.
  bool need_rescan = false;
};

// An event, or the watcher's error text.
using FsWatchResult = std::expected<FsEvent, std::string>;

class FsWatcher {
 public:
  using Callback = std::function<void(FsWatchResult)>;

  // Linux: inotify. A new subfolder is watched as it appears, and what it already holds is
  // reported as created (it may have been filled before its watch was in place). A rename is
  // reported as a modify of the old and of the new name.
  static std::expected<std::unique_ptr<FsWatcher>, std::string> create(Callback callback);

  virtual ~FsWatcher() = default;  // stops the watch and joins the watcher's thread
  virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& dir) = 0;
};

// ---- the event queue between the watcher's thread and the debounce thread ----

// Bounded, blocking, one producer and one consumer. Closing wakes both sides; a closed queue
// still hands out what it holds.
class SessionEventQueue {
 public:
  explicit SessionEventQueue(std::size_t capacity = 100);

  // Waits while full. False once the queue is closed.
  bool send(FsEvent event);
  // The next event, or nullopt at `deadline` (none: wait without limit) or once closed and empty.
  // `closed_and_empty` tells the two nullopt cases apart.
  std::optional<FsEvent> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                    bool& closed_and_empty);
  void close();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<FsEvent> events_;
  bool closed_ = false;
};

// ---- the parts of the watcher, each usable on its own ----

// Whether the callback forwards the event: a create, modify or remove with at least one path
// whose extension is exactly "jsonl"; an overflow is always forwarded.
bool is_session_file_event(const FsEvent& event);

// The watcher callback: logs errors, forwards session-file events with a blocking send.
void on_session_file_event(FsWatchResult result, SessionEventQueue& queue);

// Debounce state: project folder names changed since the last clearing, and when to clear.
class SessionEventDebouncer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDelay{100};

  // Adds the project folders below `projects_dir` that the event touches and moves the deadline.
  void on_event(const FsEvent& event, const std::filesystem::path& projects_dir,
                Clock::time_point now);
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // At the deadline: clears it and returns how many clearings are due (one per changed name,
  // at least one after an overflow), logging each.
  std::size_t on_deadline();

 private:
  std::set<std::string> pending_;
  bool overflow_ = false;
  std::optional<Clock::time_point> deadline_;
};

// Consumes the queue until it is closed and empty, clearing through `invalidate_all`. A queue that
// closes is warned about, unless `ending` is set by then (the watcher's owner ends it).
void debounce_session_events(SessionEventQueue& queue,
                             const std::function<std::filesystem::path()>& projects_dir,
                             const std::function<void()>& invalidate_all,
                             const std::atomic<bool>* ending = nullptr);

// One watcher over one projects directory. `start` follows the started-flag protocol: only the
// first caller starts; a failed start clears the flag so that the next call tries again.
class SessionFileWatcher {
 public:
  SessionFileWatcher(std::function<std::filesystem::path()> projects_dir,
                     std::function<void()> invalidate_all);
  ~SessionFileWatcher();  // stops the watch, closes the queue, joins the debounce thread
  SessionFileWatcher(const SessionFileWatcher&) = delete;
  SessionFileWatcher& operator=(const SessionFileWatcher&) = delete;

  void start();
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The agents' session files as one owner (the agent runner) sees them: a cache of its own, the
// watcher clearing it, started by the first check and stopped (its thread joined) with this
// object, and the scanner answering from the cache.
class SessionFiles {
 public:
  explicit SessionFiles(std::function<std::filesystem::path()> projects_dir = &claude_projects_dir);
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;

  // Never fails: true only when the id was actually found. A scan runs on `pool`.
  boost::asio::awaitable<bool> exists(std::string session_id, std::string project_path,
                                      platform::BlockingPool& pool) const;

 private:
  SessionFileCache cache_;
  SessionFileWatcher watcher_;  // declared after the cache it clears, so it ends first
  SessionFileScanner scanner_;
};

// The check over `files`, kept alive until the answer is in.
boost::asio::awaitable<bool> session_file_exists(std::shared_ptr<const SessionFiles> files, std::string session_id,
                                                 std::string project_path, platform::BlockingPool& pool);

}  // namespace brelm::agent_abstraction
