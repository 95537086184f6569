/*
 * A gtest fixture for command tests that builds a folder tree under a temporary directory and
 * points HOME, every XDG folder, TMPDIR and BRELM_APP_DATA_DIR into it. Each service name under
 * res/binaries links to the one binary at BRELM_SERVICE_STANDIN_PATH. Three threads run one
 * io_context, kept from going idle by a work guard, and that context serves both the service
 * manager and the command context. Tests call commands by name through call(), which blocks on a
 * promise the dispatcher's callback fulfils. TearDown undoes everything in a fixed order before
 * the threads are joined.
 */
#pragma once
// Calls the page's command dispatcher directly, with a context of the test's own: a private folder
// tree as the user's folders, a task pool, recorded events, and a service supervisor whose outside
// programs are the stand-in fixture.
#include <desktop_client/commands/context.hpp>
#include <desktop_client/commands/dispatcher.hpp>
#include <desktop_client/shell/store_readers.hpp>

#include <brelm_agent_core/services/process_helpers.hpp>
#include <brelm_agent_core/services/service_manager.hpp>
#include <platform/process_table.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../../support/own_process_table.hpp"
#include "../../support/temp_dir.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelm::test {

namespace commands = desktop_client::commands;
namespace svc = brelm_agent_core::services;

// emit can run on the io threads, so every access goes through mu; each event is kept twice, as
// parsed JSON and as its dump text, so tests can check values as well as key order.
struct RecordedEvents : desktop_client::shell::EventSink {
  void emit(const std::string& event, const desktop_client::shell::PageJson& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, nlohmann::json(payload));
    texts.emplace_back(event, payload.dump());
  }
  // Returns a copy taken under the lock, so a test can read it while further events are still
  // being emitted.
  std::vector<std::pair<std::string, nlohmann::json>> all() {
    std::lock_guard lock(mu);
    return events;
  }
  // The payloads as the page gets them (keys in their written order).
  std::vector<std::pair<std::string, std::string>> all_texts() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, std::string>> texts;
};

class CommandHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "res" / "binaries");
    fs::create_directories(dir_ / "run");
    // Without perm_options the permissions are replaced, which leaves run at mode 0700.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // All three names point at the same binary.
    for (auto name : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
      fs::create_symlink(BRELM_SERVICE_STANDIN_PATH, dir_ / "res" / "binaries" / name);
    }
    env_ = platform::Environment{{"PATH", "/usr/bin:/bin"},
                                 {"HOME", dir_.string()},
                                 {"XDG_DATA_HOME", (dir_ / "data").string()},
                                 {"XDG_STATE_HOME", (dir_ / "state").string()},
                                 {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                 {"TMPDIR", dir_.string()},
                                 {"CLAUDE_CODE_GIT_BASH_PATH", "/bin/bash"},
                                 {"BRELM_APP_DATA_DIR", dir_.string()}};
    // Written before any service starts; it holds the pid file path that svc::file_server_pid_file
    // derives from env_.
    std::ofstream(dir_ / "standin.json")
        << nlohmann::json{{"pid_file", svc::file_server_pid_file(env_).string()}}.dump();
    // The work guard member is built before SetUp runs, so io_.run does not return while the
    // context is still idle.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });

    table_ = std::make_shared<OwnProcessTable>(platform::system_process_table(), dir_.string());
    svc::ServiceHost host;
    host.executor = io_.get_executor();
    // Both environment lambdas call env() on each use, so a later set_env reaches every call made
    // after it.
    host.environment = [this] { return env(); };
    host.processes = table_;

    ctx_ = std::make_shared<commands::CommandContext>();
    ctx_->executor = io_.get_executor();
    ctx_->tasks = std::make_shared<platform::TaskOwner>(io_.get_executor(), "[Command]");
    ctx_->environment = [this] { return env(); };
    ctx_->store = [this] { return desktop_client::shell::open_store(env()); };
    ctx_->env_sync = [] { return std::expected<void, std::string>{}; };
    ctx_->service.set_process_variable = [](std::string, std::string) {};
    ctx_->runtime.resource_dir = dir_ / "res";
    ctx_->events = &events_;
    ctx_->tray_exists = [this] { return tray_; };
    ctx_->service.restart_pause = std::chrono::milliseconds(10);
    ctx_->service.runner_pause = std::chrono::milliseconds(10);
    ctx_->states.services = std::make_shared<commands::ServiceOperations>(std::make_shared<svc::ServiceManager>(
        host, svc::FileServerConfig{}, std::nullopt, svc::McpProxyConfig{}));
    ctx_->states.permissions = std::make_shared<commands::PermissionsState>();
    ctx_->states.monitor = std::make_shared<commands::MonitorState>();
  }

  // The order matters: services are stopped through the command first, then any own process still
  // listed is killed, then command tasks are given up to 30 s, and only then is the work guard
  // dropped and io stopped so the threads can be joined.
  void TearDown() override {
    if (services_used_ && ctx_->states.services) call("services_stop_all");
    for (auto& e : table_->own_processes()) ::kill(static_cast<pid_t>(e.pid), SIGKILL);
    EXPECT_TRUE(commands::shutdown_command_tasks(*ctx_, std::chrono::seconds(30)));
    ctx_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Returns a copy under env_mu_, because the io threads read the environment while the test may
  // change it.
  platform::Environment env() {
    std::lock_guard lock(env_mu_);
    return env_;
  }
  void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mu_);
    env_.set(name, value);
  }

  // Answers one call as the page would get it; `returned` tells whether dispatch claimed the name.
  desktop_client::shell::CommandResult call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                                            bool* returned = nullptr) {
    // The callback holds its own shared_ptr to the promise, so the promise stays alive even if the
    // callback runs on an io thread after a timed-out call has returned.
    auto answer = std::make_shared<std::promise<desktop_client::shell::CommandResult>>();
    auto future = answer->get_future();
    commands::Dispatcher dispatcher(ctx_);
    const bool claimed = dispatcher.dispatch_command(
        name, args, [answer](desktop_client::shell::CommandResult r) { answer->set_value(std::move(r)); });
    if (returned) *returned = claimed;
    // After 90 s without an answer the test fails and call returns the refusal "no answer", not a
    // hang.
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  // A failed ASSERT here returns only from store_set, so the calling test goes on running.
  void store_set(const std::string& key, nlohmann::json value) {
    auto store = desktop_client::shell::open_store(env());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->set(key, std::move(value)).has_value());
  }

  test::TempDir tmp_{"brelm-commands"};
  std::filesystem::path dir_;
  std::mutex env_mu_;
  platform::Environment env_;
  boost::asio::io_context io_;
  // Declared after io_, so it is built after io_ and destroyed before it; TearDown resets it
  // earlier.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<OwnProcessTable> table_;
  RecordedEvents events_;
  bool tray_ = true;
  bool services_used_ = false;  // the test started services: stop them all at the end
  // Declared last, so among the members it is destroyed first.
  std::shared_ptr<commands::CommandContext> ctx_;
};

// A command's answer, failing the test when it was refused; and the refusal's text, failing it
// when the command succeeded.
inline nlohmann::json ok(const desktop_client::shell::CommandResult& r) {
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  // On a refusal, ok returns a null JSON value.
  return r ? nlohmann::json(*r) : nlohmann::json();
}
inline std::string refused(const desktop_client::shell::CommandResult& r) {
  EXPECT_FALSE(r.has_value()) << (r ? r->dump() : std::string());
  return r ? std::string() : r.error();
}

}  // namespace brelm::test
