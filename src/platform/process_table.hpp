#pragma once
// The processes of this machine as this program may see and end them: a snapshot of our own
// user's processes (never other users'), each with its executable name and argument vector, and a
// way to end one by PID. Tests hand in fakes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_name;           // final component of the executable's path; may be empty
  std::vector<std::string> argv;  // as the process was started
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Processes of the effective user, this process excluded. Empty when the table cannot be read.
  virtual std::vector<ProcessEntry> own_processes() const = 0;
  // One process of ours, or nothing when it is gone, another user's, or this process.
  virtual std::optional<ProcessEntry> own_process(std::uint32_t pid) const = 0;
  // Ends `pid` only while it is still a process of ours that runs `program` (runs_program): the
  // check and the signals go through one process handle, so a PID reused in between is never
  // hit. SIGTERM, up to `grace_ms` for it to end, then SIGKILL. True when it was ended.
  virtual bool terminate_program(std::uint32_t pid, std::string_view program, int grace_ms) const = 0;
};

// Ends every process of the effective user (this process excluded) whose environment holds
// `entry` ("NAME=value") as one of its variables: each is checked and sent SIGKILL through one
// process handle, so a PID reused in between is never hit. Round after round, since a process may
// fork while it is ended, until a round finds none or `bound` has passed. A process whose
// environment cannot be read (another user's, or one that is not dumpable) is never taken.
// Gives the number of processes ended.
std::size_t kill_processes_with_environment(std::string_view entry, std::chrono::milliseconds bound);

// The /proc table of this machine.
std::shared_ptr<ProcessTable> system_process_table();

// Interpreters whose first non-option argument names the program they run (node script.js).
bool is_script_interpreter(std::string_view exe_name);

// Whether `entry` runs the program `name`: its executable name or argv[0]'s final component
// equals `name`, or it is a script interpreter whose script's final component equals `name`
// (with or without a .js, .mjs, .cjs or .py extension). Never a substring match.
bool runs_program(const ProcessEntry& entry, std::string_view name);

// The script a script interpreter runs (its first argument that is not an option); nothing when
// `entry` is no interpreter or names no script.
std::optional<std::string_view> interpreted_script(const ProcessEntry& entry);

}  // namespace brelm::platform
