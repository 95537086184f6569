#pragma once
// The page's update calls: the check for a newer version and its installation, run on a queue of
// their own, so that neither the window nor the page's other calls wait for the network.
#include <desktop_client/shell/app_config.hpp>
#include <desktop_client/shell/dispatcher.hpp>
#include <desktop_client/shell/task_queue.hpp>

#include <chrono>
#include <filesystem>

namespace brelm::desktop_client::shell {

class UpdateTasks {
 public:
  // `events` hears how the download goes (kUpdateProgressEvent).
  UpdateTasks(const AppConfig& config, EventSink& events);

  // {available, version, current_version, notes, date}; errors are texts.
  void check(CommandReply reply);
  // Downloads, verifies and installs the version offered; answers the new version.
  void install(CommandReply reply);
  // The program's end: the tasks not started yet are dropped (TaskQueue::abandon).
  bool abandon(std::chrono::milliseconds limit) { return queue_.abandon(limit); }

 private:
  const AppConfig& config_;
  EventSink& events_;
  // Where the program is installed, read at start: what an update replaces.
  std::filesystem::path program_;
  TaskQueue queue_;  // last: joined first, while what its tasks use still exists
};

}  // namespace brelm::desktop_client::shell
