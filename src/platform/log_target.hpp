#pragma once
// Loggers named after the code that logs: its target, a module path such as
// "brelm_agent_core::service". Every target logger writes to the process-wide outputs, and its
// level comes from one filter, so a directive for a target reaches code in any component.
#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::platform {

using LevelForTarget = std::function<spdlog::level::level_enum(std::string_view target)>;

// The logger of `target`, made on first use from the installed outputs (before installation,
// from the default logger's). Safe from any thread.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// Installs `sinks` and `level_for` as the outputs and filter of the default logger (named
// `default_target`) and of every target logger, those made earlier included. Call it once at
// start-up, before other threads log.
void install_log_outputs(std::vector<spdlog::sink_ptr> sinks, LevelForTarget level_for,
                         std::string default_target);

}  // namespace brelm::platform
