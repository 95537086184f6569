#pragma once
// The few calls a window driven by automation (WebDriver) answers besides the page's commands.
#include <desktop_client/shell/command_interface.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace brelm::desktop_client::shell {

// Answers "get_app_info" ({name, version, identifier}) and "ping" (echoes its arguments, and
// emits them as the event "pong"); everything else is refused with "Command {} not found". Only a
// program driven by automation (the window's tests) offers these.
class AutomationCommands final : public CommandDispatcher {
 public:
  AutomationCommands(AppInfo info, EventSink& events) : info_(std::move(info)), events_(events) {}
  void dispatch(const std::string& command, const nlohmann::json& args,
                CommandReply reply) override;

 private:
  AppInfo info_;
  EventSink& events_;
};

}  // namespace brelm::desktop_client::shell
