#pragma once
// The headless program started as a process of a test: its environment, its log, its exit.
#include "../../support/http_test_client.hpp"
#include "../../support/eventually.hpp"
#include "../../support/proc_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Starts `args` (the program first) with the environment `env`, its output into `log`, as a child
// that dies with this test process: the parent-death signal kills it when the test is killed, and
// the process guards of its agents then end them. Without it a killed test left the runner and
// every agent running. The signal follows the thread that starts the child: tests start it from
// their main thread. -1 when the child could not be made.
inline pid_t spawn_dying_with_us(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const fs::path& log) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> env_store = env;
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = args;
  std::vector<char*> argv;
  for (auto& s : arg_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  // The parent may have died before the signal was asked for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

class RunnerProcess {
 public:
  RunnerProcess(const fs::path& dir, const std::map<std::string, std::string>& overrides,
                const std::string& log_level = "debug")
      : log_(dir / "runner.log") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto key = kv.substr(0, kv.find('='));
      if (!overrides.contains(key)) env.push_back(kv);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    pid_ = spawn_dying_with_us({BRELM_RUNNER_PATH, "--port", "0", "--projects-dir", (dir / "projects").string(),
                                "--log-level", log_level},
                               env, log_);
  }

  ~RunnerProcess() { kill(SIGKILL); }

  // Sends `sig` and waits for the end.
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    pid_ = -1;
  }

  int pid() const { return pid_; }
  std::string log() const { return read_file(log_); }

  std::optional<std::uint16_t> wait_for_port() {
    static const std::regex line("HTTP 服务器启动在端口 (\\d+)");
    std::optional<std::uint16_t> port;
    wait_for(
        [&] {
          std::smatch m;
          std::string text = log();
          if (std::regex_search(text, m, line)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
          return port.has_value() || exited();
        },
        // A wait for readiness: the runner starts in well under a second on an idle machine, but
        // under the sanitizers with a hundred agents' worth of load around it, far slower.
        5min);
    return port;
  }

  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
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
