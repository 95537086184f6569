#pragma once
// A helper role: a test whose name ends in "Role", which another test runs in a process of its
// own by starting this test program afresh with a filter that names it (CTest never runs it, and
// it skips itself when run alone). A fork of the test process could do none of that work: it lacks
// the thread that starts programs, and a fork of a process with threads may make nothing but
// system calls before its exec. Everything the child needs is therefore made before the fork.
//
// The starting test passes what the role needs in variables named BRELM_TEST_ROLE_*, and the role
// answers in a text (run_role) or by its exit status (a role whose test failed exits 1).
#include "dependency_installs.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brelm::test {

inline constexpr const char* kRolePrefix = "BRELM_TEST_ROLE_";

// Set by the starter when the role mounts file systems (mount_small_tmpfs_for_process): the role's
// process gets a mount namespace of its own before main, while it has one thread, so that every
// thread of it and every program it starts sees what it mounts.
inline const bool kRoleMountNamespace = std::getenv("BRELM_TEST_ROLE_MOUNTS") != nullptr && process_mount_namespace();

// This test program run as `role` ("Suite.SomethingRole"), its environment this process's with
// `vars` added (named without the prefix: {"DIR", …} becomes BRELM_TEST_ROLE_DIR) and with no
// variable of a role this process may be itself.
struct RoleCommand {
  RoleCommand(const std::string& role, const std::map<std::string, std::string>& vars) {
    argv = {"/proc/self/exe", "--gtest_filter=" + role};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(kRolePrefix)) env.emplace_back(*e);
    }
    for (const auto& [name, value] : vars) env.push_back(kRolePrefix + name + "=" + value);
  }
  // Another variable of the role's environment, in place of one of that name.
  RoleCommand& with(const std::string& name, const std::string& value) {
    without(name);
    env.push_back(name + "=" + value);
    return *this;
  }
  RoleCommand& without(const std::string& name) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    return *this;
  }
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Starts the role, its standard output (the test program's own report) quiet. -1 when no process
// could be made.
inline pid_t start_role(const RoleCommand& command) {
  std::vector<std::string> arg_store = command.argv, env_store = command.env;
  std::vector<char*> argv, envp;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

// Runs the role to its end and returns the text it reported ("<role …>" when it reported none).
// `environment` changes the rest of its environment.
inline std::string run_role(const std::string& role, std::map<std::string, std::string> vars,
                            const std::function<void(RoleCommand&)>& environment = {}) {
  const TempDir place("brelm-role");
  const std::filesystem::path report = place / "report";
  vars["REPORT"] = report.string();
  RoleCommand command(role, vars);
  if (environment) environment(command);
  const pid_t child = start_role(command);
  if (child < 0) return "<role: no process>";
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  if (!std::filesystem::exists(report, ec)) {
    return WIFEXITED(status) ? "<role reported nothing, exit " + std::to_string(WEXITSTATUS(status)) + ">"
                             : "<role died>";
  }
  return read_file(report);
}

// In a role: a variable its starter gave (named without the prefix); nothing when it was not
// started as one.
inline std::optional<std::string> role_var(const std::string& name) {
  const char* value = std::getenv((kRolePrefix + name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// In a role: the text run_role returns to its starter.
inline void report_to_starter(const std::string& text) {
  if (const auto report = role_var("REPORT")) write_file(*report, text);
}

}  // namespace brelm::test
