#pragma once
// The page's update calls: the check for a newer version and its installation, run on a queue of
// their own, so that neither the window nor the page's other calls wait for the network.
#include <desktop_client/shell/app_config.hpp>
#include <desktop_client/shell/command_interface.hpp>
#include <desktop_client/shell/task_queue.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace brelm::desktop_client::shell {

class UpdateTasks {
 public:
  // `events` hears how the download goes (kUpdateProgressEvent) and how it ended
  // (kUpdateEndEvent). `program`: the file an update replaces; empty: the running program.
  UpdateTasks(const AppConfig& config, EventSink& events, std::filesystem::path program = {});

  // {available, version, current_version, notes, date}; errors are texts. While an installation
  // runs, or once one has put a new version in place, nothing is fetched: the answer names it,
  // {available: false, installing: {version, downloaded, total}} or {available: false,
  // installed: {version}} (that version waits for the program's restart, and is never offered
  // again meanwhile), so that a page loaded anew meanwhile says so.
  void check(CommandReply reply);
  // Downloads, verifies and installs the version offered; answers the new version. Its end is
  // also sent as kUpdateEndEvent, for a page loaded anew while it ran. Refused while one runs.
  void install(CommandReply reply);
  // The program's end: the tasks not started yet are dropped (TaskQueue::abandon).
  bool abandon(std::chrono::milliseconds limit) { return queue_.abandon(limit); }

 private:
  const AppConfig& config_;
  EventSink& events_;
  // What the page is told instead of an offer (see check).
  struct Progress {
    std::string version;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
  };
  // The answer that stands for a check now, when an installation runs or has ended in place.
  std::optional<PageJson> pending_answer() const;
  mutable std::mutex mu_;
  std::optional<Progress> installing_;
  std::optional<std::string> installed_;
  // Where the program is installed, read at start: what an update replaces.
  std::filesystem::path program_;
  TaskQueue queue_;  // last: joined first, while what its tasks use still exists
};

}  // namespace brelm::desktop_client::shell
