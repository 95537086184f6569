#pragma once
// What the back end is doing for the page now: the installs and the operations on all services,
// from their request to their answer. The page is left and shown again, or loaded anew when its
// web process dies, while such work goes on; it learns here what runs, so that it never offers a
// second install or edits the settings under a restart. Every change is sent as kActivityEvent.
#include <desktop_client/shell/command_interface.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::commands {

// {generation, entries: [{id, kind, command, name}]}: the whole list after each change. The
// generation grows with every change, so the page keeps the newest of an answer and an event.
inline constexpr std::string_view kActivityEvent = "activity_change";

class RunningWork {
 public:
  // "install" (name: the package or tool), "restart_all", "stop_all".
  struct Entry {
    std::uint64_t id = 0;
    std::string kind;
    std::string command;
    std::optional<std::string> name;
  };

  // One piece of work in the list: it leaves the list at end(), or when the mark goes.
  class Mark {
   public:
    Mark(std::weak_ptr<RunningWork> work, shell::EventSink* events, std::uint64_t id)
        : work_(std::move(work)), events_(events), id_(id) {}
    ~Mark() { end(); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    void end();

   private:
    std::weak_ptr<RunningWork> work_;
    shell::EventSink* events_;
    std::uint64_t id_;
    std::once_flag ended_;
  };

  // Puts the work in the list; it stays until the mark ends. `events` (may be null) hears the
  // list after this change and after the end.
  static std::shared_ptr<Mark> begin(const std::shared_ptr<RunningWork>& work, shell::EventSink* events,
                                     std::string kind, std::string command,
                                     std::optional<std::string> name = std::nullopt);
  shell::PageJson snapshot() const;

 private:
  void end(std::uint64_t id, shell::EventSink* events);
  // Sends the list as it is now; called with `mu_` held, so that the events leave in the order
  // of the changes.
  void announce_locked(shell::EventSink* events) const;
  shell::PageJson snapshot_locked() const;

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::uint64_t generation_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace brelm::desktop_client::commands
