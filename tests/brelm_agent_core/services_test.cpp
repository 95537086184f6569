// The four services as a group, against stand-ins of our own on real ports of 127.0.0.1: start,
// report, stop and restart with nothing left behind; leftover cleanup that spares look-alikes;
// the failing starts (exit at once, never listening, port taken) and stubborn children.
#include <brelm_agent_core/services/service_manager.hpp>

#include <brelm_agent_core/services/process_helpers.hpp>
#include <platform/folders.hpp>
#include <platform/log_target.hpp>
#include <platform/process.hpp>
#include <platform/process_table.hpp>

#include "../support/eventually.hpp"
#include "../support/loopback.hpp"
#include "../support/own_process_table.hpp"
#include "../support/process_state.hpp"
#include "../support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace brelm::brelm_agent_core::services {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> g_log_sink;

class LogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    g_log_sink->set_pattern("%v");
    platform::install_log_outputs({g_log_sink}, [](std::string_view) { return spdlog::level::trace; }, "brelm");
  }
};
[[maybe_unused]] auto* const g_env = testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string all_log_lines() {
  std::string out;
  for (auto& l : g_log_sink->last_formatted()) out += l;
  return out;
}

using test::OwnProcessTable;

bool alive(std::uint32_t pid) { return !test::process_ended(static_cast<int>(pid)); }

// The arguments a process runs with now (after its exec), NUL-separated.
std::string cmdline(std::uint32_t pid) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// A start's failure says why.
testing::AssertionResult started(const ServiceResult& r) {
  if (r) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the start failed: " << r.error();
}

class ServicesFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    for (auto name : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy", "brelm-lanproxy-decoy", "mcp-proxy-helper", "chrome",
                      "brelm-file-server-x86_64-unknown-linux-gnu", "mcp-proxy-x86_64-unknown-linux-gnu"}) {
      fs::create_symlink(BRELM_SERVICE_STANDIN_PATH, dir_ / "bin" / name);
    }
    env_ = platform::Environment{{"PATH", "/usr/bin:/bin"},
                                 {"HOME", dir_.string()},
                                 {"XDG_DATA_HOME", (dir_ / "data").string()},
                                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                 {"TMPDIR", dir_.string()},
                                 {"BRELM_APP_DATA_DIR", dir_.string()},
                                 {"HTTPS_PROXY", "http://proxy.invalid:3128"},
                                 {"NOT_FOR_CHILDREN", "1"}};
    table_ = std::make_shared<OwnProcessTable>(platform::system_process_table(), dir_.string());
    // Services start under the guard, as they do beside the installed program.
    platform::set_default_process_guard(fs::path(BRELM_PROCESS_GUARD_PATH));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    manager_ = make_manager();
    ports_ = {test::free_loopback_port(), test::free_loopback_port()};
    write_control({});
  }

  void TearDown() override {
    // A failure shows what the services logged up to it.
    if (HasFailure()) std::cerr << "---- log ----\n" << all_log_lines() << "---- end of log ----\n";
    if (manager_) run(stop_all_services(manager_));
    for (auto& e : table_->own_processes()) ::kill(static_cast<pid_t>(e.pid), SIGKILL);
    for (auto pid : extra_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    extra_children_.clear();
    manager_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    platform::set_default_process_guard(std::nullopt);
  }

  ManagerPtr make_manager() {
    ServiceHost host;
    host.executor = io_.get_executor();
    host.environment = [this] { return env_; };
    host.processes = table_;
    return std::make_shared<ServiceManager>(host, file_server_config(), lanproxy_config(), mcp_config());
  }

  FileServerConfig file_server_config() {
    FileServerConfig c;
    c.bin_path = (dir_ / "bin" / "brelm-file-server").string();
    c.init_project_dir = (dir_ / "init").string();
    c.upload_project_dir = (dir_ / "upload").string();
    c.project_source_dir = (dir_ / "source dir").string();
    c.dist_target_dir = (dir_ / "dist").string();
    c.log_base_dir = (dir_ / "logs").string();
    c.computer_workspace_dir = (dir_ / "workspace").string();
    c.computer_log_dir = (dir_ / "workspace-logs").string();
    c.port = ports_.empty() ? 0 : ports_[0];
    c.capture_output_to_log = true;
    return c;
  }
  LanproxyConfig lanproxy_config() {
    LanproxyConfig c;
    c.bin_path = (dir_ / "bin" / "brelm-lanproxy").string();
    c.client_key = "demo_pin";
    c.server_port = 60003;
    return c;
  }
  McpProxyConfig mcp_config() {
    McpProxyConfig c;
    c.bin_path = (dir_ / "bin" / "mcp-proxy").string();
    c.port = ports_.empty() ? 0 : ports_[1];
    c.config_json =
        R"({"mcpServers":{"x":{"command":"npx","env":{"API_KEY":"sk-0123456789abcdef"},)"
        R"("args":["srv","--token","tok-0123456789abcdef","--api-key=ak-0123456789abcdef"]},)"
        R"("y":{"url":"https://user:pw-0123456789@example.invalid/sse"}}})";
    c.log_dir = "  " + (dir_ / "mcp-logs").string() + " ";
    return c;
  }

  void write_control(nlohmann::json control) {
    control["pid_file"] = file_server_pid_file(env_).string();
    std::ofstream(dir_ / "standin.json") << control.dump();
  }

  nlohmann::json record(const std::string& name) {
    std::ifstream in(dir_ / name);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Starts the three services, each with sleeping children in its group, in a group of their own
  // and in a session of their own; the MCP proxy's port is served from a session of its own, as a
  // wrapper that uses setsid would.
  void start_services_with_wandering_children() {
    const nlohmann::json children = {"group", "newgroup", "session"};
    write_control({{"brelm-file-server", {{"children", children}}},
                   {"brelm-lanproxy", {{"children", children}}},
                   {"mcp-proxy", {{"children", children}, {"listener", "session"}}}});
    ASSERT_TRUE(started(run(start_file_server(manager_, file_server_config()))));
    ASSERT_TRUE(started(run(start_lanproxy(manager_, lanproxy_config()))));
    ASSERT_TRUE(started(run(start_mcp_proxy(manager_, mcp_config()))));
  }
  // The pids of the children a role's stand-in started.
  std::vector<std::uint32_t> children_of(const std::string& role) {
    std::vector<std::uint32_t> pids;
    const auto recorded = record(role + ".children.json");
    EXPECT_TRUE(recorded.contains("pids")) << role;
    if (recorded.contains("pids")) {
      for (auto& pid : recorded["pids"]) pids.push_back(pid.get<std::uint32_t>());
    }
    return pids;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }

  std::vector<ServiceInfo> status() { return run(get_services_status(manager_)); }

  std::shared_ptr<VeltraAgentRunner> started_runner() {
    agent_runner::VeltraAgentRunnerConfig c;
    c.projects_dir = dir_ / "projects";
    c.backend_port = 0;
    auto runner = std::make_shared<VeltraAgentRunner>(io_.get_executor(), c);
    EXPECT_TRUE(run(runner->start()).has_value());
    return runner;
  }

  // A process of ours started outside the manager, as an earlier run would have left it.
  std::uint32_t start_outside(const std::string& name, std::vector<std::string> args = {}) {
    platform::SpawnOptions o;
    o.program = (dir_ / "bin" / name).string();
    o.args = std::move(args);
    o.env = {{"BRELM_APP_DATA_DIR", dir_.string()}, {"PATH", "/usr/bin:/bin"}};
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    o.unguarded = true;  // its pid is the program's own
    auto child = platform::spawn(io_.get_executor(), o);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    auto pid = static_cast<std::uint32_t>(child->pid());
    extra_children_.push_back(std::move(*child));
    return pid;
  }

  std::vector<std::uint32_t> own_pids() {
    std::vector<std::uint32_t> out;
    for (auto& e : table_->own_processes()) out.push_back(e.pid);
    return out;
  }

  test::TempDir tmp_{"brelm-services"};
  fs::path dir_;
  platform::Environment env_;
  std::shared_ptr<OwnProcessTable> table_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  ManagerPtr manager_;
  std::vector<std::uint16_t> ports_;
  std::vector<platform::ChildProcess> extra_children_;
  std::vector<std::uint32_t> extra_;
};

TEST(ServiceVocabulary, TextForms) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {to_string(ServiceType::BrelmFileServer), "BrelmFileServer"},
      {to_string(ServiceType::BrelmLanproxy), "BrelmLanproxy"},
      {to_string(ServiceType::Veltra), "Veltra"},
      {to_string(ServiceType::McpProxy), "McpProxy"},
      {to_string(ServiceState::stopped()), "Stopped"},
      {to_string(ServiceState::running()), "Running"},
      {to_string(ServiceState::starting()), "Starting"},
      {to_string(ServiceState::stopping()), "Stopping"},
      {to_string(ServiceState::error("bad \"port\"\n")), R"(Error("bad \"port\"\n"))"},
  };
  for (auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(ServicesFixture, NothingStartedReportsFourStoppedInOrder) {
  auto s = status();
  ASSERT_EQ(s.size(), 4u);
  const ServiceType order[] = {ServiceType::BrelmFileServer, ServiceType::BrelmLanproxy, ServiceType::Veltra,
                               ServiceType::McpProxy};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i].service_type, order[i]);
    EXPECT_EQ(s[i].state, ServiceState::stopped());
    EXPECT_FALSE(s[i].pid.has_value());
  }
  EXPECT_TRUE(run(stop_all_services(manager_)).has_value());
  auto log = all_log_lines();
  EXPECT_THAT(log, HasSubstr("[Veltra] Agent Runner 未运行"));
  EXPECT_THAT(log, HasSubstr("brelm-lanproxy is not running"));
  EXPECT_THAT(log, HasSubstr("[McpProxy] MCP Proxy is not running"));
  EXPECT_THAT(log, HasSubstr("[Services] ========== 所有服务停止完成 =========="));
}

TEST_F(ServicesFixture, FourServicesStartReportStopAndRestartAsAGroupLeavingNothingBehind) {
  write_control({{"mcp-proxy", {{"mode", "grandchild"}}}, {"brelm-file-server", {{"mode", "late"}, {"delay_ms", 700}}}});
  const auto decoy = start_outside("brelm-lanproxy-decoy");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run(start_agent_runner(manager_, started_runner(), 0));
    ASSERT_TRUE(started(run(start_file_server(manager_, file_server_config()))));
    ASSERT_TRUE(started(run(start_lanproxy(manager_, lanproxy_config()))));
    ASSERT_TRUE(started(run(start_mcp_proxy(manager_, mcp_config()))));

    auto s = status();
    ASSERT_EQ(s.size(), 4u);
    for (auto& info : s) EXPECT_EQ(info.state, ServiceState::running()) << to_string(info.service_type);
    EXPECT_FALSE(s[0].pid.has_value());  // the file server's process id is not reported
    ASSERT_TRUE(s[1].pid.has_value());
    ASSERT_TRUE(s[3].pid.has_value());
    EXPECT_TRUE(alive(*s[1].pid));
    EXPECT_TRUE(alive(*s[3].pid));
    auto grandchild = record("mcp-proxy.grandchild.json")["pid"].get<std::uint32_t>();
    EXPECT_TRUE(alive(grandchild));

    EXPECT_TRUE(run(stop_all_services(manager_)).has_value());
    for (auto& info : status()) EXPECT_EQ(info.state, ServiceState::stopped()) << to_string(info.service_type);
    EXPECT_TRUE(test::eventually([&] { return !alive(*s[1].pid) && !alive(*s[3].pid) && !alive(grandchild); }));
    EXPECT_TRUE(test::eventually([&] { return own_pids() == std::vector<std::uint32_t>{decoy}; }));
  }
  EXPECT_TRUE(alive(decoy));  // merely named like the LAN proxy client: never touched
}

bool port_free(std::uint16_t port) { return test::loopback_port_free(port, /*reuse_address=*/true); }

// A service's children end with it wherever they went: in its group, in a group of their own,
// in a session of their own, and a listener a wrapper started with setsid, whose port is free
// again afterwards.
TEST_F(ServicesFixture, AServicesWholeTreeEndsWithItWhereverItsChildrenWent) {
  ASSERT_NO_FATAL_FAILURE(start_services_with_wandering_children());
  std::vector<std::uint32_t> started;
  for (auto role : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
    std::ranges::copy(children_of(role), std::back_inserter(started));
  }
  started.push_back(record("mcp-proxy.listener.json")["pid"].get<std::uint32_t>());
  ASSERT_EQ(started.size(), 10u);
  for (auto pid : started) ASSERT_TRUE(alive(pid)) << pid;

  EXPECT_TRUE(run(stop_all_services(manager_)).has_value());
  for (auto pid : started) EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << "process " << pid << " outlived its service";
  EXPECT_TRUE(test::eventually([&] { return own_pids().empty(); }));
  EXPECT_TRUE(port_free(ports_[0]));
  EXPECT_TRUE(port_free(ports_[1]));
}

// The parent of a process, from its /proc entry; 0 when it is gone.
std::uint32_t parent_of(std::uint32_t pid) {
  const auto stat = test::process_stat(static_cast<int>(pid));
  return stat ? static_cast<std::uint32_t>(stat->ppid) : 0;
}

// A guard killed by SIGKILL can end nothing: what the service started in a group or a session of
// its own goes to init. The stop still ends all of it and frees the ports.
TEST_F(ServicesFixture, AStopEndsTheWholeServiceEvenAfterItsGuardWasKilled) {
  ASSERT_NO_FATAL_FAILURE(start_services_with_wandering_children());
  std::vector<std::uint32_t> started;
  for (auto role : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
    SCOPED_TRACE(role);
    std::ranges::copy(children_of(role), std::back_inserter(started));
    const auto program = record(std::string(role) + ".record.json")["pid"].get<std::uint32_t>();
    const auto guard = parent_of(program);
    ASSERT_THAT(cmdline(guard), HasSubstr("brelm-process-guard"));
    ASSERT_EQ(::kill(static_cast<pid_t>(guard), SIGKILL), 0);
    // The program dies with its guard (parent-death signal); what left its group stays.
    EXPECT_TRUE(test::eventually([&] { return !alive(program); }));
  }
  started.push_back(record("mcp-proxy.listener.json")["pid"].get<std::uint32_t>());
  ASSERT_EQ(started.size(), 10u);
  std::size_t running = 0;
  for (auto pid : started) running += alive(pid) ? 1 : 0;
  EXPECT_GE(running, 7u);  // the ones in groups and sessions of their own, and the listener

  EXPECT_TRUE(run(stop_all_services(manager_)).has_value());
  for (auto pid : started) {
    EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << "process " << pid << " outlived its service";
  }
  EXPECT_TRUE(test::eventually([&] { return own_pids().empty(); }));
  EXPECT_TRUE(port_free(ports_[1]));
}

// A file server whose start command hands over to a daemon and exits 0: the port decides that
// it is ready, the daemon runs on (watched by the guard, or left alone without one), and the stop
// ends it, by the slot's child or through the PID file.
TEST_F(ServicesFixture, AFileServerThatHandsOverToADaemonStartsAndStops) {
  struct Case {
    const char* mode;
    bool guarded;
  } cases[] = {{"daemon_group", true}, {"daemon_session", true}, {"daemon_group", false}, {"daemon_session", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.guarded ? " under the guard" : " without a guard"));
    platform::set_default_process_guard(c.guarded ? std::optional<fs::path>(BRELM_PROCESS_GUARD_PATH)
                                                  : std::optional<fs::path>(fs::path()));
    fs::remove(dir_ / "brelm-file-server.daemon.json");
    write_control({{"brelm-file-server", {{"mode", c.mode}, {"delay_ms", 700}}}});
    ASSERT_TRUE(started(run(start_file_server(manager_, file_server_config()))));
    const auto daemon = record("brelm-file-server.daemon.json")["pid"].get<std::uint32_t>();
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(read_pid_file(file_server_pid_file(env_), *manager_->pid_file_notes()), daemon);
    EXPECT_FALSE(port_free(ports_[0]));
    if (c.guarded) {
      EXPECT_EQ(status()[0].state, ServiceState::running());
    }

    EXPECT_TRUE(run(stop_file_server(manager_)).has_value()) << all_log_lines();
    EXPECT_TRUE(test::eventually([&] { return !alive(daemon); }));
    EXPECT_TRUE(test::eventually([&] { return own_pids().empty(); }));
    EXPECT_TRUE(port_free(ports_[0]));
  }
}

TEST_F(ServicesFixture, ChildrenGetTheirCommandLinesAndAClosedEnvironment) {
  const std::map<std::string, std::string> session{{"DISPLAY", ":77"},
                                                   {"WAYLAND_DISPLAY", "wayland-7"},
                                                   {"XAUTHORITY", (dir_ / "xauth").string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  for (auto& [name, value] : session) env_.set(name, value);
  ASSERT_TRUE(started(run(start_file_server(manager_, file_server_config()))));
  ASSERT_TRUE(started(run(start_lanproxy(manager_, lanproxy_config()))));
  ASSERT_TRUE(started(run(start_mcp_proxy(manager_, mcp_config()))));

  auto fsr = record("brelm-file-server.record.json");
  auto c = file_server_config();
  std::vector<std::string> want_fs{"start", "--env", "production", "--port", std::to_string(c.port),
                                   "--INIT_PROJECT_NAME=brelm-template", "--INIT_PROJECT_DIR=" + c.init_project_dir,
                                   "--UPLOAD_PROJECT_DIR=" + c.upload_project_dir,
                                   "--PROJECT_SOURCE_DIR=" + c.project_source_dir,
                                   "--DIST_TARGET_DIR=" + c.dist_target_dir, "--LOG_BASE_DIR=" + c.log_base_dir,
                                   "--COMPUTER_WORKSPACE_DIR=" + c.computer_workspace_dir,
                                   "--COMPUTER_LOG_DIR=" + c.computer_log_dir};
  EXPECT_EQ(fsr["args"].get<std::vector<std::string>>(), want_fs);
  EXPECT_EQ(fsr["env"]["PORT"], std::to_string(c.port));
  EXPECT_EQ(fsr["env"]["NODE_ENV"], "production");
  EXPECT_EQ(fsr["env"]["PROJECT_SOURCE_DIR"], c.project_source_dir);
  for (auto d : {c.log_base_dir, c.project_source_dir, c.computer_workspace_dir, c.computer_log_dir}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }

  auto lp = record("brelm-lanproxy.record.json");
  EXPECT_EQ(lp["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"-s", "127.0.0.1", "-p", "60003", "-k", "demo_pin", "--ssl=true"}));

  auto mcp = record("mcp-proxy.record.json");
  auto m = mcp_config();
  EXPECT_EQ(mcp["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"proxy", "--port", std::to_string(m.port), "--host", "127.0.0.1", "--config",
                                      m.config_json, "--log-dir", (dir_ / "mcp-logs").string()}));
  EXPECT_TRUE(fs::is_directory(dir_ / "mcp-logs"));

  // Only the MCP proxy, whose default server opens a visible browser, gets the desktop session.
  for (auto& [name, value] : session) {
    EXPECT_EQ(mcp["env"].value(name, ""), value) << name;
    EXPECT_FALSE(lp["env"].contains(name)) << name;
  }
  EXPECT_EQ(mcp["env"].value("XDG_RUNTIME_DIR", ""), (dir_ / "run").string());
  for (auto* r : {&fsr, &lp, &mcp}) {
    auto& env = (*r)["env"];
    EXPECT_FALSE(env.contains("NOT_FOR_CHILDREN"));
    EXPECT_EQ(env["HTTPS_PROXY"], "http://proxy.invalid:3128");
    EXPECT_EQ(env["BRELM_APP_DATA_DIR"], dir_.string());
    EXPECT_TRUE(env.contains("PATH"));
  }

  auto log = all_log_lines();
  EXPECT_THAT(log, Not(HasSubstr("demo_pin")));
  for (auto secret : {"sk-0123456789abcdef", "tok-0123456789abcdef", "ak-0123456789abcdef", "pw-0123456789"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(log, HasSubstr(R"("--token","tok-****cdef","--api-key=ak-0****cdef")"));
  EXPECT_THAT(log, HasSubstr("https://****@example.invalid/sse"));
  EXPECT_THAT(log, HasSubstr("[Lanproxy] 客户端密钥: ****"));
  EXPECT_THAT(log, HasSubstr("[Lanproxy] 启动命令: " + lanproxy_config().bin_path + " -s 127.0.0.1 -p 60003 -k **** --ssl=true"));
  // The LAN proxy client's own output reaches the log, its key masked.
  EXPECT_TRUE(test::eventually([] { return all_log_lines().find("[Lanproxy stderr] warning: self-test only") != std::string::npos; }));
  EXPECT_THAT(all_log_lines(), HasSubstr("[Lanproxy stdout] connecting: -s 127.0.0.1 -p 60003 -k **** --ssl=true"));
  EXPECT_THAT(all_log_lines(), Not(HasSubstr("demo_pin")));
  // So does the MCP proxy's, with the secrets of its configuration masked, even one printed bare.
  EXPECT_TRUE(test::eventually([] { return all_log_lines().find("[McpProxy stderr] server x gets sk-0****cdef") != std::string::npos; }));
  EXPECT_TRUE(test::eventually([] { return all_log_lines().find("[McpProxy stdout] serving: proxy") != std::string::npos; }));
  for (auto secret : {"sk-0123456789abcdef", "tok-0123456789abcdef", "ak-0123456789abcdef", "pw-0123456789"}) {
    EXPECT_THAT(all_log_lines(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(log, HasSubstr("[FileServer] 进程启动成功"));
  EXPECT_THAT(log, HasSubstr("[McpProxy] 服务就绪 (port " + std::to_string(m.port) + ")"));
}

TEST_F(ServicesFixture, FailedStartsSayWhyAndLeaveTheirSlotEmpty) {
  struct Case {
    const char* what;
    nlohmann::json control;
    std::function<ServiceResult()> start;
    std::string error_prefix;
    std::size_t slot;
  };
  std::vector<Case> cases{
      // The LAN proxy has no later check than the half-second one, and the stand-in can take longer
      // than that to start on a loaded machine; a program that does nothing but exit cannot.
      {"LAN proxy exits at once", {},
       [&] {
         auto c = lanproxy_config();
         c.bin_path = (dir_ / "quick" / "brelm-lanproxy").string();
         fs::create_directories(dir_ / "quick");
         fs::create_symlink("/bin/false", c.bin_path);
         return run(start_lanproxy(manager_, c));
       },
       "[Lanproxy] 进程启动后立即退出，请检查配置", 1},
      {"MCP proxy exits at once", {{"mcp-proxy", {{"mode", "exit"}}}},
       [&] { return run(start_mcp_proxy(manager_, mcp_config())); },
       "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件", 3},
      {"MCP proxy exits during the readiness wait", {{"mcp-proxy", {{"mode", "exit_late"}, {"delay_ms", 1500}}}},
       [&] { return run(start_mcp_proxy(manager_, mcp_config())); },
       "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件", 3},
      {"file server exits during the readiness wait", {{"brelm-file-server", {{"mode", "exit_late"}, {"delay_ms", 300}}}},
       [&] { return run(start_file_server(manager_, file_server_config())); },
       "[FileServer] 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件", 0},
      // Its start command may hand over to a daemon with status 0; under the guard that status
      // comes only once nothing is left running, and the start gives up then, not at the end of
      // its port wait (whose text would be the port's).
      {"file server exits with 0 leaving nothing", {{"brelm-file-server", {{"mode", "exit_ok"}}}},
       [&] { return run(start_file_server(manager_, file_server_config())); },
       "[FileServer] 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件", 0},
      {"LAN proxy program missing", {},
       [&] {
         auto c = lanproxy_config();
         c.bin_path = (dir_ / "bin" / "no-such-lanproxy").string();
         return run(start_lanproxy(manager_, c));
       },
       "Failed to start brelm-lanproxy: ", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_control(c.control);
    auto r = c.start();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), testing::StartsWith(c.error_prefix));
    auto s = status();
    // Not stopped on request: it reads as failed, with why.
    EXPECT_EQ(s[c.slot].state.kind(), ServiceState::Kind::Error) << to_string(s[c.slot].state);
    EXPECT_TRUE(test::eventually([&] { return own_pids().empty(); }));
  }
  // The command-line start's failure runs the file server's own "stop" command.
  EXPECT_FALSE(record("brelm-file-server.stop.json").is_null());
  // How each one ended is in the log.
  EXPECT_THAT(all_log_lines(), HasSubstr("[Lanproxy] 进程退出方式: exit code 1"));
  EXPECT_THAT(all_log_lines(), HasSubstr("[McpProxy] 进程退出方式: exit code 3"));
  EXPECT_THAT(all_log_lines(), HasSubstr("[FileServer] 进程退出方式: exit code 3"));
}

TEST_F(ServicesFixture, AStartFailsAtOnceWhenAnotherProgramHoldsItsPort) {
  const test::LoopbackSocket held = test::listen_loopback({.port = ports_[1], .backlog = 4});
  ASSERT_GE(held.fd, 0);
  auto r = run(start_mcp_proxy(manager_, mcp_config()));
  ::close(held.fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "[McpProxy] 端口 " + std::to_string(ports_[1]) + " 已被其他程序占用，无法启动 MCP Proxy");
  EXPECT_TRUE(record("mcp-proxy.record.json").is_null());  // nothing was started
}

TEST_F(ServicesFixture, AFileServerThatIsAShellScriptIsRefused) {
  auto script = dir_ / "sh" / "brelm-file-server";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\nexec sleep 100\n";
  fs::permissions(script, fs::perms::owner_all);
  auto c = file_server_config();
  c.bin_path = script.string();
  auto r = run(start_file_server(manager_, c));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), testing::StartsWith("[FileServer] 硬防线触发：禁止不安全启动链路。bin_path=" + script.string()));
  EXPECT_FALSE(run(run_command_with_timeout(manager_, script.string(), {"stop"}, 5)));
  EXPECT_THAT(all_log_lines(), HasSubstr("[FileServer] 硬防线: 禁止不安全启动链路。program=" + script.string()));
  EXPECT_EQ(status()[0].state.kind(), ServiceState::Kind::Error);
  EXPECT_THAT(status()[0].state.error_text(), testing::StartsWith("硬防线触发：禁止不安全启动链路。bin_path="));
}

TEST_F(ServicesFixture, AFileServerThatNeverListensTimesOutAndIsRemoved) {
  write_control({{"brelm-file-server", {{"mode", "never"}}}});
  auto r = run(start_file_server(manager_, file_server_config()));
  ASSERT_FALSE(r.has_value());
  const std::string text = "文件服务端口就绪超时: 等待 10s 后 127.0.0.1:" + std::to_string(ports_[0]) + " 仍未就绪";
  EXPECT_EQ(r.error(), text);
  // Not stopped on request: it reads as failed, with why.
  EXPECT_EQ(status()[0].state, ServiceState::error(text));
  EXPECT_TRUE(test::eventually([&] { return own_pids().empty(); }));
}

TEST_F(ServicesFixture, AnEndedChildIsNotReportedRunning) {
  ASSERT_TRUE(started(run(start_lanproxy(manager_, lanproxy_config()))));
  auto pid = status()[1].pid;
  ASSERT_TRUE(pid.has_value());
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return status()[1].state != ServiceState::running(); }));
  EXPECT_EQ(status()[1].state.kind(), ServiceState::Kind::Error);
  EXPECT_FALSE(status()[1].pid.has_value());
}

TEST_F(ServicesFixture, LeftoversAreEndedByExactNameOnlyAndStubbornChildrenStillStop) {
  write_control({{"brelm-lanproxy", {{"mode", "ignore_term"}}}});
  const auto leftover = start_outside("brelm-lanproxy");
  const auto decoy = start_outside("brelm-lanproxy-decoy");
  const auto helper = start_outside("mcp-proxy-helper");
  ASSERT_TRUE(test::eventually([&] { return !record("brelm-lanproxy.record.json").is_null(); }));

  ASSERT_TRUE(started(run(start_lanproxy(manager_, lanproxy_config()))));
  EXPECT_TRUE(test::eventually([&] { return !alive(leftover); }));
  EXPECT_TRUE(alive(decoy));
  auto pid = status()[1].pid;
  ASSERT_TRUE(pid.has_value());

  ASSERT_TRUE(started(run(start_mcp_proxy(manager_, mcp_config()))));
  EXPECT_TRUE(alive(helper));

  // SIGTERM is ignored: the group is killed after the grace period, within the bounded wait.
  EXPECT_TRUE(run(stop_lanproxy(manager_)).has_value());
  EXPECT_FALSE(alive(*pid));
  EXPECT_THAT(all_log_lines(), HasSubstr("brelm-lanproxy stopped with exit code: None"));
  EXPECT_TRUE(alive(decoy));
  EXPECT_TRUE(alive(helper));

  // Chrome left by chrome-devtools-mcp goes with the MCP proxy's stop, whatever its channel's
  // profile folder (chrome-profile, chrome-profile-<channel>); a profile of another program stays.
  const auto chrome = start_outside("chrome", {"--user-data-dir=" + (dir_ / "cache/chrome-devtools-mcp/chrome-profile").string()});
  const auto canary = start_outside("chrome", {"--user-data-dir=" + (dir_ / "cache/chrome-devtools-mcp/chrome-profile-canary").string()});
  const auto other = start_outside("chrome", {"--user-data-dir=" + (dir_ / "cache/chrome-devtools-mcp-x/chrome-profile").string()});
  for (auto started : {chrome, canary, other}) {
    ASSERT_TRUE(test::eventually([&] { return cmdline(started).find("chrome-devtools-mcp") != std::string::npos; }));
  }
  EXPECT_TRUE(run(stop_mcp_proxy(manager_)).has_value());
  EXPECT_FALSE(alive(chrome));
  EXPECT_FALSE(alive(canary));
  EXPECT_TRUE(alive(other));
}

// A node, python, bun or deno process counts as a service only when its script lies inside the
// folders the launch starts it from, for the leftover clean-up and the PID-file check alike: the
// program's own package folders, the other folders the lookup finds packages in (~/.local/lib/
// node_modules), and npx's cache for chrome-devtools-mcp, which the default MCP configuration
// starts through npx. A user's script in a folder that merely shares a package's name is never
// ended.
TEST_F(ServicesFixture, ScriptsCountAsServicesOnlyInsideTheFoldersTheLaunchStartsThemFrom) {
  for (auto interpreter : {"node", "python3"}) fs::create_symlink(BRELM_SERVICE_STANDIN_PATH, dir_ / "bin" / interpreter);
  const auto prefix = platform::app_data_dir(env_) / "node_modules";
  const auto local = dir_ / ".local/lib/node_modules";
  const auto npx = dir_ / ".npm/_npx/9c1e4f7a2b3d5e6f/node_modules";
  fs::create_directories(npx);
  const auto code = dir_ / "code";
  struct Case {
    const char* interpreter;
    fs::path script;
    const char* service;
    bool ours;
    std::uint32_t pid = 0;
  };
  std::vector<Case> cases = {
      {"node", prefix / "mcp-stdio-proxy/dist/index.js", "mcp-proxy", true},
      {"node", prefix / "mcp-proxy/bin/cli.js", "mcp-proxy", true},
      {"python3", code / "mcp-proxy/devserver.py", "mcp-proxy", false},
      {"node", code / "mcp-stdio-proxy/index.js", "mcp-proxy", false},
      {"node", code / "mcp-proxy.js", "mcp-proxy", false},
      {"node", local / "mcp-stdio-proxy/dist/index.js", "mcp-proxy", true},
      {"node", npx / "chrome-devtools-mcp/build/src/index.js", "chrome-devtools-mcp", true},
      {"node", code / "chrome-devtools-mcp/build/src/index.js", "chrome-devtools-mcp", false},
      {"node", prefix / "brelm-file-server/dist/server.js", "brelm-file-server", true},
      {"node", prefix / "subapp-deployer/index.js", "brelm-file-server", true},
      {"node", code / "brelm-file-server/dist/server.js", "brelm-file-server", false},
      {"python3", code / "subapp-deployer/main.py", "brelm-file-server", false},
  };
  for (auto& c : cases) {
    c.pid = start_outside(c.interpreter, {c.script.string()});
    ASSERT_TRUE(test::eventually([&] { return cmdline(c.pid).find(c.script.string()) != std::string::npos; }));
  }

  // The leftover clean-up before the MCP proxy's start: the proxy's and its servers'.
  ASSERT_TRUE(started(run(start_mcp_proxy(manager_, mcp_config()))));
  for (auto& c : cases) {
    if (std::string_view(c.service) == "brelm-file-server") continue;
    SCOPED_TRACE(c.script.string());
    if (c.ours) {
      EXPECT_TRUE(test::eventually([&] { return !alive(c.pid); }));
    } else {
      EXPECT_TRUE(alive(c.pid));
    }
  }

  // The file server's PID file naming each.
  const auto pid_file = file_server_pid_file(env_);
  fs::create_directories(pid_file.parent_path());
  for (auto& c : cases) {
    if (std::string_view(c.service) != "brelm-file-server") continue;
    SCOPED_TRACE(c.script.string());
    std::ofstream(pid_file) << nlohmann::json{{"pid", c.pid}}.dump();
    EXPECT_EQ(run(file_server_pid_running(manager_)), c.ours);
    run(kill_file_server_from_pid_file(manager_));
    if (c.ours) {
      EXPECT_TRUE(test::eventually([&] { return !alive(c.pid); }));
    } else {
      EXPECT_TRUE(alive(c.pid));
    }
  }
}

TEST_F(ServicesFixture, TheFileServerPidFileIsTrustedOnlyForTheFileServer) {
  // A PID file naming some other process of ours: never ended, and the stop succeeds.
  const auto decoy = start_outside("brelm-lanproxy-decoy");
  auto pid_file = file_server_pid_file(env_);
  fs::create_directories(pid_file.parent_path());
  std::ofstream(pid_file) << nlohmann::json{{"pid", decoy}}.dump();
  EXPECT_FALSE(run(file_server_pid_running(manager_)));
  EXPECT_TRUE(run(stop_file_server(manager_)).has_value());
  EXPECT_TRUE(alive(decoy));

  // A file server an earlier run left behind (it wrote the PID file itself): ended by the stop.
  const auto leftover = start_outside("brelm-file-server", {"--port", std::to_string(ports_[0])});
  ASSERT_TRUE(test::eventually([&] { return read_pid_file(pid_file, *manager_->pid_file_notes()) == leftover; }));
  EXPECT_TRUE(run(file_server_pid_running(manager_)));
  EXPECT_TRUE(run(stop_file_server(manager_)).has_value());
  EXPECT_FALSE(alive(leftover));
}

TEST_F(ServicesFixture, ProgramsUnderTheirBuildTargetNamesAreFoundAsLeftoversAndThroughThePidFile) {
  // A file server that lookup found under its suffixed name wrote the PID file: it is running, and
  // the stop ends it.
  auto pid_file = file_server_pid_file(env_);
  const auto server = start_outside("brelm-file-server-x86_64-unknown-linux-gnu", {"--port", std::to_string(ports_[0])});
  ASSERT_TRUE(test::eventually([&] { return read_pid_file(pid_file, *manager_->pid_file_notes()) == server; }));
  EXPECT_TRUE(run(file_server_pid_running(manager_)));
  EXPECT_TRUE(run(stop_file_server(manager_)).has_value());
  EXPECT_FALSE(alive(server));
  EXPECT_THAT(all_log_lines(), HasSubstr("[FileServer] 文件服务已完全停止"));

  // A leftover MCP proxy under the suffixed name is ended before the next start, freeing its port.
  auto c = mcp_config();
  const auto leftover = start_outside("mcp-proxy-x86_64-unknown-linux-gnu", {"--port", std::to_string(c.port)});
  ASSERT_TRUE(test::eventually([&] { return !record("mcp-proxy.record.json").is_null(); }));
  ASSERT_TRUE(started(run(start_mcp_proxy(manager_, c))));
  EXPECT_FALSE(alive(leftover));
}

TEST_F(ServicesFixture, AStartOvertakenByAStopSaysSoInsteadOfBlamingTheProgram) {
  write_control({{"mcp-proxy", {{"mode", "never"}}}, {"brelm-lanproxy", {{"mode", "listen"}}}});
  auto first = asio::co_spawn(asio::make_strand(io_), start_mcp_proxy(manager_, mcp_config()), asio::use_future);
  // The stop comes once its program runs.
  ASSERT_TRUE(test::eventually([&] { return status()[3].pid.has_value(); }));
  EXPECT_EQ(status()[3].state, ServiceState::starting());
  EXPECT_TRUE(run(stop_mcp_proxy(manager_)).has_value());
  auto r = first.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "[McpProxy] 启动已被之后的启动或停止操作取代，本次启动的进程已结束");

  // The same for the LAN proxy client within its first half second.
  auto second = asio::co_spawn(asio::make_strand(io_), start_lanproxy(manager_, lanproxy_config()), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return status()[1].pid.has_value(); }));
  EXPECT_TRUE(run(stop_lanproxy(manager_)).has_value());
  auto r2 = second.get();
  if (!r2) {
    EXPECT_EQ(r2.error(), "[Lanproxy] 启动已被之后的启动或停止操作取代，本次启动的进程已结束");
  }
}

TEST_F(ServicesFixture, TimedCommandsAnswerYesOnlyForExitCodeZero) {
  EXPECT_TRUE(run(run_command_with_timeout(manager_, "true", {}, 5)));
  EXPECT_FALSE(run(run_command_with_timeout(manager_, "false", {}, 5)));
  EXPECT_FALSE(run(run_command_with_timeout(manager_, (dir_ / "bin" / "missing").string(), {}, 5)));
  EXPECT_FALSE(run(run_command_with_timeout(manager_, "sleep", {"30"}, 1)));
  auto log = all_log_lines();
  EXPECT_THAT(log, HasSubstr("Failed to spawn command: "));
  EXPECT_THAT(log, HasSubstr("Command timed out, killing process"));
}

TEST_F(ServicesFixture, TheAgentRunnerSlotStopsTheRunnerItReplaces) {
  auto first = started_runner();
  run(start_agent_runner(manager_, first, 0));
  EXPECT_EQ(status()[2].state, ServiceState::running());
  auto second = started_runner();
  run(start_agent_runner(manager_, second, 0));
  EXPECT_FALSE(first->is_started());
  EXPECT_TRUE(second->is_started());
  EXPECT_TRUE(run(stop_agent_runner(manager_)).has_value());
  EXPECT_FALSE(second->is_started());
  EXPECT_EQ(status()[2].state, ServiceState::stopped());
}

}  // namespace
}  // namespace brelm::brelm_agent_core::services
