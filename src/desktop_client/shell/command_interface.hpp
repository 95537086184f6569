#pragma once
// What the page's command channel hands its calls to. The interface commands plug in here by
// implementing CommandDispatcher.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brelm::desktop_client::shell {

// Answers and event payloads keep their keys in the order they were written: the page's records
// have a fixed key order.
using PageJson = nlohmann::ordered_json;
using CommandResult = std::expected<PageJson, std::string>;
// Called exactly once, from any thread; the shell carries the answer to the page's thread.
using CommandReply = std::function<void(CommandResult)>;

// Pushes an event to the page (listeners registered with brelm.event.listen). Callable from any
// thread; events sent while no page is loaded are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const PageJson& payload) = 0;
};

using FolderOpened = std::function<void(std::expected<void, std::string>)>;

// What the window offers the commands besides events. Called from any thread.
class ShellFacilities {
 public:
  // A folder, none when the user cancelled; the outer none when the picker gave no answer.
  using FolderChoice = std::optional<std::optional<std::string>>;
  virtual ~ShellFacilities() = default;
  virtual bool tray_exists() const = 0;
  // Shows the folder picker for the workspace folder on the window's thread, opened in `start`;
  // `done` is called exactly once.
  virtual void pick_folder(const std::filesystem::path& start, std::function<void(FolderChoice)> done) = 0;
  // Shows a folder in the user's file manager; `done` is called once, from any thread, with the
  // opener's failure when it could not start or ended with a non-zero status.
  virtual void open_folder(const std::filesystem::path& dir, FolderOpened done) = 0;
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

}  // namespace brelm::desktop_client::shell
