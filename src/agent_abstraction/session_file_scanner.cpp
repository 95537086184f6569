/*
 * Answers whether a session's .jsonl file exists for a project directory. The projects folder
 * comes from CLAUDE_CONFIG_DIR or the home directory; scan_project_sessions lists the one
 * subfolder named after the project path and collects file names without their suffix.
 * SessionFileScanner first runs its optional before-check on the blocking pool, then asks
 * SessionFileCache, and on a miss scans on the pool and stores the result, found or not, so later
 * checks for the same project within the TTL do no disk work.
 */
#include <agent_abstraction/session_file_scanner.hpp>
#include <platform/environment.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace brelm::agent_abstraction {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir(const platform::Environment& env) {
  // HOME wins when set and non-empty; otherwise the password entry of the real user id is read.
  if (auto h = env.get_non_empty("HOME")) return fs::path(*h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, and a fixed 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

}  // namespace

SessionIdSet scan_project_sessions(const fs::path& projects_dir, std::string_view project_path);


fs::path claude_projects_dir_from(const char* claude_config_dir, std::optional<fs::path> home) {
  // A config dir that is empty or not valid UTF-8 is ignored as if unset, falling back to the home
  // directory, or to "/home/user" when none is known.
  if (claude_config_dir != nullptr && *claude_config_dir != '\0' &&
      platform::is_valid_utf8(claude_config_dir))
    return fs::path(claude_config_dir) / "projects";
  return home.value_or(fs::path("/home/user")) / ".claude" / "projects";
}

fs::path claude_projects_dir() {
  const auto env = platform::Environment::capture();
  const auto config_dir = env.get("CLAUDE_CONFIG_DIR");
  return claude_projects_dir_from(config_dir ? config_dir->c_str() : nullptr, home_dir(env));
}

std::string project_lookup_prefix(std::string_view project_path) {
  std::string out(project_path);
  // Only '/' is replaced: "/home/a/proj" becomes "-home-a-proj"; every other character, dots
  // included, stays.
  for (auto& c : out)
    if (c == '/') c = '-';
  return out;
}

// ---- cache ----

SessionFileCache::SessionFileCache(std::chrono::seconds ttl, NowFn now)
    : ttl_(ttl), now_(std::move(now)) {}

std::optional<SessionIdSet> SessionFileCache::get(const std::string& project_path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(project_path);
  if (it == entries_.end()) return std::nullopt;
  // An entry is stale once its age reaches the TTL: with a 5 s TTL, one written at 10 s is served
  // only until just before 15 s.
  if (now_() - it->second.written >= ttl_) return std::nullopt;
  // Returns a copy of the set, made under the lock.
  return it->second.ids;
}

void SessionFileCache::insert(std::string project_path, SessionIdSet ids) {
  const auto written = now_();
  std::lock_guard lock(mutex_);
  // Expired entries are dropped on the way so the map does not grow with dead keys.
  std::erase_if(entries_, [&](const auto& kv) { return written - kv.second.written >= ttl_; });
  entries_.insert_or_assign(std::move(project_path), Entry{std::move(ids), written});
}

void SessionFileCache::invalidate_all() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// ---- scan ----

SessionIdSet scan_project_sessions(const fs::path& projects_dir, std::string_view project_path) {
  const std::string prefix = project_lookup_prefix(project_path);
  SessionIdSet ids;

  std::error_code ec;
  if (!fs::exists(projects_dir, ec)) {
    SPDLOG_DEBUG("🔍 [文件扫描] projects 目录不存在: {}", projects_dir.string());
    return ids;
  }
  fs::directory_iterator outer(projects_dir, ec);
  if (ec) {
    SPDLOG_WARN("🔍 [文件扫描] 无法读取项目目录: {}", projects_dir.string());
    return ids;
  }
  for (; outer != fs::directory_iterator(); outer.increment(ec)) {
    // An error advancing the outer listing ends the scan with the ids gathered so far.
    if (ec) break;
    const auto& entry = *outer;
    // The name must match exactly; a match that is not a folder fails to open below and is skipped
    // with a warning.
    if (platform::path_text(entry.path().filename()) != prefix) continue;

    std::error_code inner_ec;
    fs::directory_iterator inner(entry.path(), inner_ec);
    if (inner_ec) {
      SPDLOG_WARN("🔍 [文件扫描] 无法读取会话目录: {}", entry.path().string());
      continue;
    }
    for (; inner != fs::directory_iterator(); inner.increment(inner_ec)) {
      if (inner_ec) break;
      const std::string name = inner->path().filename().native();
      if (!platform::is_valid_utf8(name)) continue;
      std::string_view id(name);
      if (!id.ends_with(".jsonl")) continue;
      while (id.ends_with(".jsonl")) id.remove_suffix(6);
      ids.emplace(id);
    }
  }
  if (ec) ec.clear();
  SPDLOG_DEBUG("🔍 [文件扫描] 扫描完成: project_path={}, 找到 {} 个 session", project_path,
                ids.size());
  return ids;
}

// ---- existence check ----

SessionFileScanner::SessionFileScanner(SessionFileCache& cache, ProjectsDirFn projects_dir,
                                       std::function<void()> before_check)
    : cache_(cache), projects_dir_(std::move(projects_dir)), before_check_(std::move(before_check)) {}

boost::asio::awaitable<bool> SessionFileScanner::session_file_exists(std::string session_id,
                                                                     std::string project_path,
                                                                     platform::BlockingPool& pool) const {
  if (before_check_) {
    // Starting the watcher creates the projects directory and walks its tree: pool work.
    try {
      auto before = before_check_;
      // A copy goes to the pool so the member stays callable on later checks.
      co_await pool.run(std::move(before));
    } catch (const std::exception&) {
      // A stopped pool: the check goes on from the cache and a scan, which fails the same way.
    }
  }

  if (auto cached = cache_.get(project_path)) {
    const bool found = cached->contains(session_id);
    SPDLOG_DEBUG("🔍 [文件扫描缓存] session={} -> {}", platform::escape_for_log(session_id), found ? "存在" : "不存在");
    co_return found;
  }

  SPDLOG_DEBUG("🔍 [文件扫描] 缓存未命中，扫描目录: project_path={}", project_path);
  SessionIdSet ids;
  try {
    // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
    auto work = [dir = projects_dir_(), project_path] { return scan_project_sessions(dir, project_path); };
    // projects_dir_() ran while the lambda was built, on the coroutine's side; only the scan
    // itself runs on the pool.
    ids = co_await pool.run(std::move(work));
  } catch (const std::exception&) {
    // A failed listing counts as one that could not be opened: no ids.
    ids.clear();
  }

  const bool found = ids.contains(session_id);
  // A miss is cached too, as is the empty set after a failed scan, so the session reads as absent
  // until the entry expires or invalidate_all runs.
  cache_.insert(project_path, std::move(ids));
  if (found)
    SPDLOG_INFO("✅ [文件扫描] 找到 session 文件: {}", platform::escape_for_log(session_id));
  else
    SPDLOG_DEBUG("❌ [文件扫描] 未找到 session 文件: {}", platform::escape_for_log(session_id));
  co_return found;
}


}  // namespace brelm::agent_abstraction
