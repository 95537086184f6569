/*
 * Keeps one logger per target name in a process-wide registry guarded by a single mutex.
 * target_logger returns the cached logger for a name or makes one. Once install_log_outputs has
 * run, a new logger takes the installed sinks and level filter. Before that, it copies the default
 * logger's sinks and level. install_log_outputs stores the sinks and filter, replaces the default
 * logger and rewires every cached logger, so loggers made before installation end up on the same
 * outputs.
 */
#include <platform/log_target.hpp>

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

namespace brelm::platform {

namespace {

struct TargetRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
  LevelForTarget level_for;
  bool installed = false;
};

TargetRegistry& registry() {
  static auto* r = new TargetRegistry();  // outlives every logger user, even at exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> logger;
  if (r.installed) {
    logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    // Without a filter, every new target logger gets level info.
    logger->set_level(r.level_for ? static_cast<spdlog::level::level_enum>(r.level_for(target)) : spdlog::level::info);
  } else {
    auto fallback = spdlog::default_logger();
    logger = std::make_shared<spdlog::logger>(std::string(target), fallback->sinks().begin(),
                                              fallback->sinks().end());
    logger->set_level(fallback->level());
  }
  // The name is inserted under the same lock as the failed find, so each target gets only one
  // logger.
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void install_log_outputs(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, LevelForTarget level_for,
                         std::string default_target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
  r.level_for = std::move(level_for);
  r.installed = true;
  auto level_of = [&](std::string_view t) {
    return r.level_for ? static_cast<spdlog::level::level_enum>(r.level_for(t)) : spdlog::level::info;
  };
  auto def = std::make_shared<spdlog::logger>(default_target, r.sinks.begin(), r.sinks.end());
  def->set_level(level_of(default_target));
  spdlog::set_default_logger(def);
  // Loggers cached before installation still hold the fallback sinks; here they are moved to the
  // installed ones.
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = r.sinks;
    logger->set_level(level_of(name));
  }
}

}  // namespace brelm::platform
