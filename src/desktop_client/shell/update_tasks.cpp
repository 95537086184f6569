#include <desktop_client/shell/update_tasks.hpp>

#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/updater.hpp>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace brelm::desktop_client::shell {

using nlohmann::json;

UpdateTasks::UpdateTasks(const AppConfig& config, EventSink& events) : config_(config), events_(events) {
  std::error_code ec;
  program_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

void UpdateTasks::check(CommandReply reply) {
  queue_.post([this, reply = std::move(reply)] {
    Updater updater(config_.updater, config_.version, program_);
    // Without a key nothing could be verified: the page says updates are not set up.
    if (!updater.configured()) {
      return reply(json{{"available", false}, {"configured", false}, {"current_version", config_.version}});
    }
    auto found = updater.check();
    if (!found) return reply(std::unexpected(found.error()));
    if (!*found) {
      return reply(json{{"available", false}, {"current_version", config_.version}});
    }
    const auto& u = **found;
    reply(json{{"available", true}, {"version", u.version}, {"current_version", config_.version},
               {"notes", u.notes}, {"date", u.date}});
  });
}

void UpdateTasks::install(CommandReply reply) {
  queue_.post([this, reply = std::move(reply)] {
    Updater updater(config_.updater, config_.version, program_);
    auto found = updater.check();
    if (!found) return reply(std::unexpected(found.error()));
    if (!*found) return reply(std::unexpected(std::string("no newer version is offered")));
    std::uint64_t reported = 0;
    auto progress = [this, &reported](std::uint64_t done, std::uint64_t total) {
      if (done - reported < (64U << 10) && done != total) return;
      reported = done;
      events_.emit(std::string(kUpdateProgressEvent), json{{"downloaded", done}, {"total", total}});
    };
    auto installed = updater.install(**found, progress);
    if (!installed) {
      SPDLOG_ERROR("[Updater] 更新失败: {}", installed.error());
      return reply(std::unexpected(installed.error()));
    }
    reply(json{{"version", (*found)->version}});
  });
}

}  // namespace brelm::desktop_client::shell
