// Session files: locating the projects directory, scanning a project's folder, the cache in front
// of the scan, and the watcher that clears it.
#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include <agent_abstraction/session_file_scanner.hpp>
#include <agent_abstraction/session_file_watcher.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <fstream>
#include <random>
#include <thread>


namespace fs = std::filesystem;
using namespace brelm::agent_abstraction;
using namespace std::chrono_literals;

namespace {

using brelm::test::TempDir;

// Creates any missing parent folders first, so a session file can be placed at any depth in one
// call.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}\n";
}

// Runs the scanner's coroutine on a private io_context with a one-thread blocking pool. run()
// returns once the coroutine finishes, and the future then gives its result or rethrows.
bool run_exists(const SessionFileScanner& scanner, std::string id, std::string project) {
  boost::asio::io_context io;
  brelm::platform::BlockingPool pool(1);
  auto fut = boost::asio::co_spawn(io, scanner.session_file_exists(std::move(id), std::move(project), pool),
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

// Does the same for the free function that checks through a shared SessionFiles owner.
bool run_check(std::shared_ptr<const SessionFiles> files, std::string id, std::string project) {
  boost::asio::io_context io;
  brelm::platform::BlockingPool pool(1);
  auto fut = boost::asio::co_spawn(io, session_file_exists(std::move(files), std::move(id), std::move(project), pool),
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

// Counts the entries of /proc/self/task, one per thread. If listing fails, it returns the count so
// far, which is 0 when the folder can't be opened.
std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

using brelm::test::eventually;

}  // namespace

TEST(SessionFilesDir, ProjectsDirFollowsConfigDirElseHome) {
  struct Case {
    const char* env;
    std::optional<fs::path> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/cfg", fs::path("/home/u"), "/cfg/projects"},
      {"/cfg/", fs::path("/home/u"), "/cfg/projects"},
      // An empty value counts as unset, never a relative "projects" folder.
      {"", fs::path("/home/u"), "/home/u/.claude/projects"},
      {nullptr, fs::path("/home/u"), "/home/u/.claude/projects"},
      {"/bad\xff", fs::path("/home/u"), "/home/u/.claude/projects"},
      {nullptr, std::nullopt, "/home/user/.claude/projects"},
  };
  // The value, plus a trailing slash if any, is followed by "projects". An empty, unset or
  // unusable value falls back to home's .claude/projects, and "/home/user" stands in when there is
  // no home.
  for (const auto& c : cases)
    EXPECT_EQ(claude_projects_dir_from(c.env, c.home), c.expected) << (c.env ? c.env : "(unset)");
}

TEST(SessionFilesDir, LookupPrefixReplacesOnlySlashes) {
  // Only '/' becomes '-'; backslashes, dots and spaces stay as they are.
  EXPECT_EQ(project_lookup_prefix("/home/u/p1"), "-home-u-p1");
  EXPECT_EQ(project_lookup_prefix("C:\\work\\p1"), "C:\\work\\p1");
  EXPECT_EQ(project_lookup_prefix("/a/b.c d"), "-a-b.c d");
}

TEST(SessionFilesScan, CollectsSessionIdsOfTheProjectsOwnFolderOnly) {
  TempDir tmp;
  const fs::path projects = tmp.path() / "projects";
  const fs::path own = projects / "-a-b";
  touch(own / "x.jsonl");
  touch(own / "y.jsonl.jsonl");
  touch(own / "X.JSONL");
  touch(own / ".jsonl");
  touch(own / "notes.txt");
  touch(own / "bad\xff.jsonl");
  fs::create_directories(own / "d.jsonl");
  // A project whose encoded name merely starts with ours keeps its sessions to itself.
  touch(projects / "-a-bc" / "z.jsonl");
  touch(projects / "-a" / "w.jsonl");

  // The project's folder is its lookup prefix, "-a-b". "-a-bc" and "-a" are other projects.
  const SessionIdSet ids = scan_project_sessions(projects, "/a/b");
  // Only entries ending in lowercase ".jsonl" count, folders included. "y.jsonl.jsonl" gives "y"
  // and ".jsonl" gives the empty id. "X.JSONL", notes.txt and the name with the raw \xff byte are
  // left out.
  EXPECT_EQ(ids, (SessionIdSet{"x", "y", "", "d"}));

  // An unknown project and a missing projects directory both give an empty set, not an error.
  EXPECT_TRUE(scan_project_sessions(projects, "/a/none").empty());
  EXPECT_TRUE(scan_project_sessions(tmp.path() / "missing", "/a/b").empty());
}

TEST(SessionFilesScan, UnlistableSessionFolderYieldsNoIds) {
  TempDir tmp;
  // A plain file where the project's folder should be cannot be listed.
  touch(tmp.path() / "projects" / "-p");
  EXPECT_TRUE(scan_project_sessions(tmp.path() / "projects", "/p").empty());
}

TEST(SessionFilesCache, AnswersFromCacheUntilClearedOrExpired) {
  TempDir tmp;
  const fs::path projects = tmp.path() / "projects";
  auto now = SessionFileCache::Clock::now();
  // The clock is injected, so the test moves time by hand. Entries live 180 s.
  SessionFileCache cache(180s, [&] { return now; });
  int checks = 0;
  // The third callback runs on every check, and the test counts those runs.
  SessionFileScanner scanner(cache, [&] { return projects; }, [&] { ++checks; });

  // Missing projects directory: false, and the empty set is cached.
  EXPECT_FALSE(run_exists(scanner, "s1", "/w/p"));
  // Even a missing directory leaves an empty set cached under the project path.
  ASSERT_TRUE(cache.get("/w/p").has_value());
  EXPECT_TRUE(cache.get("/w/p")->empty());

  touch(projects / "-w-p" / "s1.jsonl");
  EXPECT_FALSE(run_exists(scanner, "s1", "/w/p")) << "a fresh entry answers without a scan";

  now += 179s;
  EXPECT_FALSE(run_exists(scanner, "s1", "/w/p"));
  now += 1s;
  // At 179 s the entry is still fresh; at 180 s it has expired, and a new scan finds s1.
  EXPECT_TRUE(run_exists(scanner, "s1", "/w/p")) << "an entry expires 180 s after its write";

  fs::remove(projects / "-w-p" / "s1.jsonl");
  // The rescan cached s1, so its removal goes unseen until the cache is cleared.
  EXPECT_TRUE(run_exists(scanner, "s1", "/w/p"));
  cache.invalidate_all();
  EXPECT_FALSE(run_exists(scanner, "s1", "/w/p")) << "cleared cache scans again";

  // Keys are exact: another spelling of the path is another entry.
  touch(projects / "-w-p-" / "s2.jsonl");
  EXPECT_TRUE(run_exists(scanner, "s2", "/w/p/")) << "'/w/p/' encodes to '-w-p-'";
  EXPECT_FALSE(run_exists(scanner, "s2", "/w/p"));
  // One run for each of the eight run_exists calls above: the callback runs on hits and misses
  // alike.
  EXPECT_EQ(checks, 8);
}

TEST(SessionFilesWatcherParts, ForwardsOnlySessionFileChanges) {
  struct Case {
    FsEventKind kind;
    std::vector<fs::path> paths;
    bool forwarded;
  };
  const Case cases[] = {
      {FsEventKind::Create, {"/p/-a/s.jsonl"}, true},
      {FsEventKind::Modify, {"/p/-a/s.jsonl"}, true},
      {FsEventKind::Remove, {"/p/-a/s.jsonl"}, true},
      {FsEventKind::Access, {"/p/-a/s.jsonl"}, false},
      {FsEventKind::Any, {"/p/-a/s.jsonl"}, false},
      {FsEventKind::Other, {"/p/-a/s.jsonl"}, false},
      {FsEventKind::Create, {"/p/-a/s.JSONL"}, false},
      {FsEventKind::Create, {"/p/-a/.jsonl"}, false},
      {FsEventKind::Create, {"/p/-a/s.txt"}, false},
      {FsEventKind::Modify, {"/p/-a/s.txt", "/p/-b/t.jsonl"}, true},
  };
  for (const auto& c : cases) {
    SessionEventQueue q(10);
    // Only create, modify and remove events are forwarded, and only for a path ending in lowercase
    // ".jsonl" with a nonempty name. One such path among several is enough.
    on_session_file_event(FsEvent{c.kind, c.paths, false}, q);
    // Closing first makes recv_until return at once on an empty queue instead of waiting.
    q.close();
    bool done = false;
    const bool got = q.recv_until(std::nullopt, done).has_value();
    EXPECT_EQ(got, c.forwarded) << c.paths.front();
  }
  SessionEventQueue q(10);
  on_session_file_event(FsEvent{FsEventKind::Other, {}, true}, q);
  // An error result is not forwarded, so only the overflow event comes out.
  on_session_file_event(std::unexpected(std::string("boom")), q);
  q.close();
  bool done = false;
  auto ev = q.recv_until(std::nullopt, done);
  ASSERT_TRUE(ev.has_value()) << "an overflow is always forwarded";
  EXPECT_TRUE(ev->need_rescan);
  EXPECT_FALSE(q.recv_until(std::nullopt, done).has_value());
  // done is set once the queue is closed and drained.
  EXPECT_TRUE(done);
}

TEST(SessionFilesWatcherParts, DebouncerCollectsProjectFoldersAndMovesTheDeadline) {
  const fs::path projects = "/cfg/projects";
  SessionEventDebouncer d;
  const auto t0 = SessionEventDebouncer::Clock::now();
  // Each path adds its first folder below the projects directory, whatever its extension: here p1
  // and p2.
  d.on_event(FsEvent{FsEventKind::Modify, {"/cfg/projects/p1/a.jsonl", "/cfg/projects/p2/b.txt"}},
             projects, t0);
  // The deadline is the latest event time plus 100 ms.
  EXPECT_EQ(d.deadline(), t0 + 100ms);
  // Outside the directory, or the directory itself: nothing added, but the deadline moves.
  d.on_event(FsEvent{FsEventKind::Modify, {"/elsewhere/p3/c.jsonl", "/cfg/projects"}}, projects,
             t0 + 50ms);
  // The second event added no folder but still moved the deadline to 50 ms + 100 ms.
  EXPECT_EQ(d.deadline(), t0 + 150ms);
  EXPECT_EQ(d.on_deadline(), 2u) << "one clearing per changed project folder";
  EXPECT_FALSE(d.deadline().has_value());
  // Firing clears the pending set and the deadline, so a second call has nothing to report.
  EXPECT_EQ(d.on_deadline(), 0u);

  // A session file directly in the projects directory counts under its own name.
  d.on_event(FsEvent{FsEventKind::Create, {"/cfg/projects/s.jsonl"}}, "/cfg/projects/", t0);
  EXPECT_EQ(d.on_deadline(), 1u);

  d.on_event(FsEvent{FsEventKind::Other, {}, true}, projects, t0);
  EXPECT_EQ(d.on_deadline(), 1u) << "an overflow clears the cache once";
}

TEST(SessionFilesWatcherParts, QuickEventsForOneProjectClearOnceAndClosingEndsTheLoop) {
  const fs::path projects = "/cfg/projects";
  SessionEventQueue q(100);
  // Three events queued before the loop looks: they are merged into one clearing.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(q.send(FsEvent{FsEventKind::Modify, {projects / "p1" / "a.jsonl"}}));
  std::atomic<int> clears{0};
  brelm::test::LogCapture log;
  // The loop runs on its own thread until the queue is closed. The three queued events merge into
  // one clearing, and the later two-folder event adds two more, for 3 in all.
  std::thread loop([&] { debounce_session_events(q, [&] { return projects; }, [&] { ++clears; }); });
  EXPECT_TRUE(eventually([&] { return clears.load() >= 1; }));
  // Two projects at once: two clearings.
  ASSERT_TRUE(q.send(FsEvent{FsEventKind::Modify, {projects / "p1" / "a.jsonl", projects / "p2" / "b.jsonl"}}));
  EXPECT_TRUE(eventually([&] { return clears.load() >= 3; }));
  q.close();
  loop.join();
  EXPECT_EQ(clears.load(), 3);
  EXPECT_EQ(log.count("事件接收通道已关闭"), 1u) << "a queue closed under a watcher that runs is news";
  // send returns false once the queue is closed.
  EXPECT_FALSE(q.send(FsEvent{})) << "a closed queue refuses events";
}

TEST(SessionFilesWatcher, NewProjectFolderAfterStartClearsTheCache) {
  TempDir tmp;
  const fs::path projects = tmp.path() / "cfg" / "projects";  // missing: created at start
  std::atomic<int> clears{0};
  // The callbacks give the projects directory and clear the cache; here they only count clearings.
  SessionFileWatcher watcher([&] { return projects; }, [&] { ++clears; });
  watcher.start();
  ASSERT_TRUE(watcher.running());
  EXPECT_TRUE(fs::is_directory(projects));
  // A second start leaves the first watch running.
  watcher.start();  // already running: only a debug line
  EXPECT_TRUE(watcher.running());

  // The folder and its file appear back to back, before the folder's own watch may exist.
  touch(projects / "-new-project" / "s1.jsonl");
  // The file may be written before the new folder is watched, yet it must still cause a clearing.
  EXPECT_TRUE(eventually([&] { return clears.load() >= 1; }));

  const int before = clears.load();
  touch(projects / "-new-project" / "notes.txt");
  // notes.txt alone is filtered out; the s2.jsonl two folders deep is what triggers the clearing.
  touch(projects / "-other" / "deep" / "s2.jsonl");
  EXPECT_TRUE(eventually([&] { return clears.load() > before; }))
      << "files in folders below a new project folder count too";
}

TEST(SessionFilesWatcher, WiredToTheCacheThroughTheScanner) {
  TempDir tmp;
  const fs::path projects = tmp.path() / "projects";
  SessionFileCache cache;
  // The watcher clears this cache, and the scanner's per-check callback starts the watcher.
  SessionFileWatcher watcher([&] { return projects; }, [&] { cache.invalidate_all(); });
  SessionFileScanner scanner(cache, [&] { return projects; }, [&] { watcher.start(); });

  EXPECT_FALSE(run_exists(scanner, "s1", "/w/p"));
  ASSERT_TRUE(watcher.running()) << "the first check starts the watcher";
  touch(projects / "-w-p" / "s1.jsonl");
  // Waiting until the entry is gone shows that the watcher cleared the cache. The next check then
  // rescans and finds s1.
  EXPECT_TRUE(eventually([&] { return !cache.get("/w/p").has_value(); }));
  EXPECT_TRUE(run_exists(scanner, "s1", "/w/p"));
}

TEST(SessionFilesWatcher, TheOwnerStartsItsWatcherOnTheFirstCheckAndEndsItWithItself) {
  TempDir tmp;
  const fs::path projects = tmp.path() / "projects";
  // A sanitizer's runtime may start a thread of its own at the first thread the process makes:
  // one made and joined first keeps that thread out of what the watcher is counted against.
  std::thread([] {}).join();
  // The baseline is taken after that warm-up thread has been joined.
  const std::size_t threads_before = thread_count();
  brelm::test::LogCapture log;
  {
    auto files = std::make_shared<const SessionFiles>([&] { return projects; });
    EXPECT_FALSE(run_check(files, "s1", "/w/p"));
    // The first check starts the watcher on threads of its own.
    EXPECT_GT(thread_count(), threads_before) << "the first check starts the watcher";
    touch(projects / "-w-p" / "s1.jsonl");
    EXPECT_TRUE(eventually([&] { return run_check(files, "s1", "/w/p"); }))
        << "the watcher clears the owner's cache";
  }
  // The thread count must fall back to the baseline once the owner is destroyed.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << "the watcher's threads end with their owner";
  // When the owner ends the watcher, no channel-closed line is logged, unlike the direct close in
  // the loop test.
  EXPECT_EQ(log.count("事件接收通道已关闭"), 0u) << "the owner's end is no warning:\n" << log.text();
}

TEST(SessionFilesWatcher, FailedStartClearsTheFlagSoTheNextCallRetries) {
  TempDir tmp;
  touch(tmp.path() / "blocker");  // a file where a folder must go
  fs::path projects = tmp.path() / "blocker" / "projects";
  std::atomic<int> clears{0};
  SessionFileWatcher watcher([&] { return projects; }, [&] { ++clears; });
  // Creating the projects directory fails because a file sits where a folder must go.
  watcher.start();
  EXPECT_FALSE(watcher.running());

  // The lambda captures projects by reference, so the next start sees this new path.
  projects = tmp.path() / "ok" / "projects";
  watcher.start();
  // The failed start left running false, so this call tries again and succeeds.
  EXPECT_TRUE(watcher.running());
}
