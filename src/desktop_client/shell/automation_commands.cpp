/*
 * Routes the automation commands by their name, and each branch answers through reply exactly
 * once.
 */
#include <desktop_client/shell/automation_commands.hpp>

#include <fmt/format.h>

namespace brelm::desktop_client::shell {

void AutomationCommands::dispatch(const std::string& command, const nlohmann::json& args, CommandReply reply) {
  if (command == "get_app_info") {
    reply(nlohmann::json{
        {"name", info_.name}, {"version", info_.version}, {"identifier", info_.identifier}});
  } else if (command == "ping") {
    // The event is emitted before the echoed reply is sent.
    events_.emit("pong", args);
    reply(args);
  } else {
    reply(std::unexpected(fmt::format("Command {} not found", command)));
  }
}

}  // namespace brelm::desktop_client::shell
