#pragma once
// Loggers named after the code that logs: its target, a module path such as
// "brelm_agent_core::service". Every target logger writes to the process-wide outputs, and its
// level comes from one filter, so a directive for a target reaches code in any component.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Callers include <spdlog/logger.h> to use the logger; this header stays free of it.
namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace brelm::platform {

// The level (spdlog::level::level_enum as int) that lines of `target` need to pass.
using LevelForTarget = std::function<int(std::string_view target)>;

// The logger of `target`, made on first use from the installed outputs (before installation,
// from the default logger's). Safe from any thread.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// Installs `sinks` and `level_for` as the outputs and filter of the default logger (named
// `default_target`) and of every target logger, those made earlier included. Call it once at
// start-up, before other threads log.
void install_log_outputs(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, LevelForTarget level_for,
                         std::string default_target);

}  // namespace brelm::platform
