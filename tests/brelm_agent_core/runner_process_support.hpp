/*
 * Starts the headless program as a child process of a test and watches it from outside.
 * RunnerProcess spawns it with the caller's environment overrides, with standard output and
 * standard error in one log file. wait_for_port polls that log to learn the port picked for
 * "--port 0". exited() reaps the child and keeps its wait status for status(). Helpers find a
 * program on PATH and find processes whose /proc environ holds a marker, and wait_for polls such
 * conditions.
 */
#pragma once
// The headless program started as a process of a test: its environment, its log, its exit.
#include "../agent_runner/http_test_client.hpp"
#include "../support/eventually.hpp"
#include "../support/proc_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace brelm::test::runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the first PATH entry where `name` passes access(X_OK). Empty entries are skipped rather
// than taken as the current folder, and nullopt is returned when PATH is unset or nothing matches.
inline std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Also for /proc entries of processes that may end while they are read.
inline std::string read_file(const fs::path& p) { return brelm::test::read_proc_file(p); }

// Processes of this user whose environment carries `marker`.
inline std::vector<int> processes_with_marker(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes. The match is a plain substring, so callers
    // build markers from the process id and a random number.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = read_file(entry.path() / "environ");
    if (env.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// eventually(), looking every 100 ms: most of these conditions scan the whole process table.
template <class F>
bool wait_for(F&& ready, std::chrono::seconds limit) {
  return eventually(std::forward<F>(ready), limit, 100ms);
}

class RunnerProcess {
 public:
  // An override drops any inherited variable of the same key, so HOME in `overrides` replaces the
  // test's HOME. env_store must outlive envp, whose pointers point into its strings.
  RunnerProcess(const fs::path& dir, const std::map<std::string, std::string>& overrides,
                const std::string& log_level = "debug")
      : log_(dir / "runner.log") {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto key = kv.substr(0, kv.find('='));
      if (!overrides.contains(key)) env_store.push_back(kv);
    }
    for (const auto& [k, v] : overrides) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{BRELM_RUNNER_PATH, "--port", "0", "--projects-dir", (dir / "projects").string(),
                                  "--log-level", log_level};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output opens the log truncated, then descriptor 2 is duplicated from 1, so both
    // streams land in one file; the open must come before the dup2. Standard input is /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid_, BRELM_RUNNER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On a failed spawn pid_ is -1, so pid() is not positive and exited() answers true at once.
    if (rc != 0) pid_ = -1;
  }

  ~RunnerProcess() {
    // Only a child not yet reaped is killed and waited for.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int pid() const { return pid_; }
  std::string log() const { return read_file(log_); }

  std::optional<std::uint16_t> wait_for_port() {
    // The whole log is re-read on each 100 ms poll. The wait ends early if the child exits, and
    // gives nullopt after 60 s without the line.
    static const std::regex line("HTTP 服务器启动在端口 (\\d+)");
    std::optional<std::uint16_t> port;
    wait_for(
        [&] {
          std::smatch m;
          std::string text = log();
          if (std::regex_search(text, m, line)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
          return port.has_value() || exited();
        },
        60s);
    return port;
  }

  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    // waitpid reports an exit only once, so the status is kept and pid_ reset; later calls answer
    // true without waiting again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return true;
    }
    return false;
  }
  std::optional<int> status() const { return status_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace brelm::test::runner
