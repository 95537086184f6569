/*
 * Runs the page's update check and install on this object's own TaskQueue, and keeps under mu_
 * what an install is doing or has done. While an install runs, or after one succeeded, check
 * answers from that state instead of fetching. install marks itself running before it posts, so a
 * second call is refused at once. Every install ends through a single finish step: it clears the
 * running state, records the version on success, emits the end event and answers the page.
 */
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

UpdateTasks::UpdateTasks(const AppConfig& config, EventSink& events, std::filesystem::path program)
    : config_(config), events_(events), program_(std::move(program)) {
  std::error_code ec;
  // An empty path falls back to the running executable's link target; a failed read leaves it
  // empty.
  if (program_.empty()) program_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::optional<PageJson> UpdateTasks::pending_answer() const {
  // Both fields are read under one lock, so the answer never mixes two states. installed_ is
  // tested first, though finish never leaves both set.
  std::lock_guard lock(mu_);
  if (installed_) {
    return PageJson{{"available", false}, {"current_version", config_.version}, {"installed", {{"version", *installed_}}}};
  }
  if (installing_) {
    return PageJson{{"available", false},
                    {"current_version", config_.version},
                    {"installing",
                     {{"version", installing_->version},
                      {"downloaded", installing_->downloaded},
                      {"total", installing_->total}}}};
  }
  return std::nullopt;
}

void UpdateTasks::check(CommandReply reply) {
  // Not behind the installation in the queue: a page loaded anew asks at once.
  if (auto pending = pending_answer()) return reply(std::move(*pending));
  queue_.post([this, reply = std::move(reply)] {
    // Asked again on the worker: an install may have started or ended while this task waited
    // behind it.
    if (auto pending = pending_answer()) return reply(std::move(*pending));
    // A fresh Updater for each task, built from the configuration as it is now.
    Updater updater(config_.updater, config_.version, program_);
    // Without a key nothing could be verified: the page says updates are not set up.
    if (!updater.configured()) {
      return reply(json{{"available", false}, {"configured", false}, {"current_version", config_.version}});
    }
    auto found = updater.check();
    if (!found) return reply(std::unexpected(found.error()));
    // A present but empty result means the running version is current.
    if (!*found) {
      return reply(json{{"available", false}, {"current_version", config_.version}});
    }
    const auto& u = **found;
    reply(json{{"available", true}, {"version", u.version}, {"current_version", config_.version},
               {"notes", u.notes}, {"date", u.date}});
  });
}

void UpdateTasks::install(CommandReply reply) {
  {
    std::lock_guard lock(mu_);
    // After a successful install, a second call answers that same version instead of downloading
    // it again.
    if (installed_) return reply(json{{"version", *installed_}});
    if (installing_) return reply(std::unexpected(std::string("更新正在下载安装中，请稍候")));
    // Set under the same lock as the test, and before posting, so two concurrent calls cannot both
    // start an install.
    installing_ = Progress{};
  }
  // The reply is shared so that finish can be copied into the task and still be called here if
  // posting fails.
  auto shared = std::make_shared<CommandReply>(std::move(reply));
  // The reply, the end event and the state change together, whichever way the installation ends.
  auto finish = [this, shared](std::expected<std::string, std::string> r) {
    {
      std::lock_guard lock(mu_);
      installing_.reset();
      if (r) installed_ = *r;
    }
    if (r) {
      events_.emit(std::string(kUpdateEndEvent), json{{"version", *r}});
      (*shared)(json{{"version", *r}});
    } else {
      events_.emit(std::string(kUpdateEndEvent), json{{"error", r.error()}});
      (*shared)(std::unexpected(r.error()));
    }
  };
  const bool posted = queue_.post([this, finish] {
    Updater updater(config_.updater, config_.version, program_);
    auto found = updater.check();
    if (!found) return finish(std::unexpected(found.error()));
    if (!*found) return finish(std::unexpected(std::string("没有可安装的新版本（no newer version is offered）")));
    {
      std::lock_guard lock(mu_);
      // The version is known only after this check; until then check answers an installing entry
      // with an empty version.
      if (installing_) installing_->version = (*found)->version;
    }
    // reported lives on the task's stack; progress is used only inside the synchronous
    // updater.install call below.
    std::uint64_t reported = 0;
    auto progress = [this, &reported](std::uint64_t done, std::uint64_t total) {
      {
        std::lock_guard lock(mu_);
        if (installing_) {
          installing_->downloaded = done;
          installing_->total = total;
        }
      }
      // The stored progress is updated on every call, but events are throttled to one per 64 KiB
      // (64U << 10 = 65536 bytes), with the final piece always sent. With 16 KiB pieces, events go
      // out at 64 KiB, 128 KiB and so on, plus one at total.
      if (done - reported < (64U << 10) && done != total) return;
      reported = done;
      events_.emit(std::string(kUpdateProgressEvent), json{{"downloaded", done}, {"total", total}});
    };
    auto installed = updater.install(**found, progress);
    if (!installed) {
      SPDLOG_ERROR("[Updater] 更新失败: {}", installed.error());
      return finish(std::unexpected(installed.error()));
    }
    SPDLOG_INFO("[Updater] 新版本 {} 已安装，等待重启", (*found)->version);
    finish((*found)->version);
  });
  // A closed queue drops the task, so finish runs here to clear installing_ and answer the page;
  // without this, installing_ would stay set and later installs would be refused.
  if (!posted) finish(std::unexpected(std::string("the program is shutting down")));
}

}  // namespace brelm::desktop_client::shell
