#pragma once
// Whether an agent still keeps a session on disk, answered from a cache of the session ids found
// per project. The agents keep one "<session id>.jsonl" file per session in a per-project folder
// under "projects" in their configuration directory; the watcher clears the cache on changes.
#include <platform/blocking_pool.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace brelm::agent_abstraction {

using SessionIdSet = std::unordered_set<std::string>;

// The projects directory for a given CLAUDE_CONFIG_DIR value and home directory. An unset, empty
// or non-UTF-8 value falls back to ".claude" in the home directory ("/home/user" without one):
// an empty value would otherwise point at a relative "projects" folder in the current directory.
std::filesystem::path claude_projects_dir_from(const char* claude_config_dir,
                                               std::optional<std::filesystem::path> home);

// The projects directory of this process, resolved anew on every call.
std::filesystem::path claude_projects_dir();

// The per-project folder name the agent uses: the project path with every "/" made "-".
std::string project_lookup_prefix(std::string_view project_path);

// Session ids per project path, each entry valid for `ttl` after its write. Thread-safe.
class SessionFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit SessionFileCache(std::chrono::seconds ttl = std::chrono::seconds(180),
                            NowFn now = &Clock::now);

  std::optional<SessionIdSet> get(const std::string& project_path) const;
  void insert(std::string project_path, SessionIdSet ids);  // replaces any entry under the key
  void invalidate_all();  // entries written before this call become misses

 private:
  struct Entry {
    SessionIdSet ids;
    Clock::time_point written;
  };
  std::chrono::seconds ttl_;
  NowFn now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};


// Lists `projects_dir` for the project's folder and returns the session ids found there. Only the
// folder whose name equals the project's encoded name counts: a prefix match would let /a/b see
// the sessions of /a/bc. Blocking; never fails (a failed listing yields fewer ids).
SessionIdSet scan_project_sessions(const std::filesystem::path& projects_dir,
                                   std::string_view project_path);

// The existence check over one cache and one projects directory. `before_check` runs first on
// every call, on the pool (`SessionFiles` starts its watcher there).
class SessionFileScanner {
 public:
  using ProjectsDirFn = std::function<std::filesystem::path()>;

  SessionFileScanner(SessionFileCache& cache, ProjectsDirFn projects_dir,
                     std::function<void()> before_check = {});

  // Never fails: the answer is true only when the id was actually found. A scan runs on `pool`.
  boost::asio::awaitable<bool> session_file_exists(std::string session_id, std::string project_path,
                                                   platform::BlockingPool& pool) const;

 private:
  SessionFileCache& cache_;
  ProjectsDirFn projects_dir_;
  std::function<void()> before_check_;
};

}  // namespace brelm::agent_abstraction
