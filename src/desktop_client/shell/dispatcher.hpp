#pragma once
// What the page's command channel hands its calls to. The interface commands plug in here by
// implementing CommandDispatcher; until they do, PlaceholderDispatcher answers a few commands.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brelm::desktop_client::shell {

using CommandResult = std::expected<nlohmann::json, std::string>;
// Called exactly once, from any thread; the shell carries the answer to the page's thread.
using CommandReply = std::function<void(CommandResult)>;

// Pushes an event to the page (listeners registered with brelm.event.listen). Callable from any
// thread; events sent while no page is loaded are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

// What the window offers the commands besides events. Called from any thread.
class ShellFacilities {
 public:
  // A folder, none when the user cancelled; the outer none when the picker gave no answer.
  using FolderChoice = std::optional<std::optional<std::string>>;
  virtual ~ShellFacilities() = default;
  virtual bool tray_exists() const = 0;
  // Shows the folder picker on the window's thread; `done` is called exactly once.
  virtual void pick_folder(std::function<void(FolderChoice)> done) = 0;
  // Shows a folder in the user's file manager.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& dir) = 0;
};

class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Called on the window's thread for every command of the page; must not block it. Long work
  // goes elsewhere and answers through `reply` later. An unknown command answers an error text.
  virtual void dispatch(const std::string& command, const nlohmann::json& args,
                        CommandReply reply) = 0;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// Answers "get_app_info" ({name, version, identifier}) and "ping" (echoes its arguments, and
// emits them as the event "pong"); everything else is an unknown command.
class PlaceholderDispatcher final : public CommandDispatcher {
 public:
  PlaceholderDispatcher(AppInfo info, EventSink& events) : info_(std::move(info)), events_(events) {}
  void dispatch(const std::string& command, const nlohmann::json& args,
                CommandReply reply) override;

 private:
  AppInfo info_;
  EventSink& events_;
};

}  // namespace brelm::desktop_client::shell
