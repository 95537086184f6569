#pragma once
// The window's event sink and facilities as the commands hold them: task commands may outlive the
// window, so every call goes through this relay, which the window detaches before it goes away.
#include <desktop_client/shell/command_interface.hpp>

#include <mutex>

namespace brelm::desktop_client::commands {

class ShellRelay final : public shell::EventSink, public shell::ShellFacilities {
 public:
  // Null detaches; no call is in progress once this returns.
  void attach(shell::EventSink* events, shell::ShellFacilities* facilities) {
    std::lock_guard lock(mu_);
    events_ = events;
    facilities_ = facilities;
  }

  void emit(const std::string& event, const shell::PageJson& payload) override {
    std::lock_guard lock(mu_);
    if (events_) events_->emit(event, payload);
  }
  bool tray_exists() const override {
    std::lock_guard lock(mu_);
    return facilities_ && facilities_->tray_exists();
  }
  void pick_folder(const std::filesystem::path& start, std::function<void(FolderChoice)> done) override {
    {
      std::lock_guard lock(mu_);
      if (facilities_) return facilities_->pick_folder(start, std::move(done));
    }
    done(std::nullopt);
  }
  void open_folder(const std::filesystem::path& dir, shell::FolderOpened done) override {
    {
      std::lock_guard lock(mu_);
      if (facilities_) return facilities_->open_folder(dir, std::move(done));
    }
    done(std::unexpected(std::string("the window has closed")));
  }

 private:
  mutable std::mutex mu_;
  shell::EventSink* events_ = nullptr;
  shell::ShellFacilities* facilities_ = nullptr;
};

}  // namespace brelm::desktop_client::commands
