// The MCP proxy's place taken by a real stdio-to-SSE gateway from npm (supergateway, pinned)
// behind a small adapter that takes the proxy's command line, under the real supervisor: start,
// readiness on its port, an answer on its SSE route, stop, and the death of the owner by SIGKILL
// with nothing of the gateway's tree left and the port free for the next start.
#include <brelm_agent_core/services/service_manager.hpp>

#include <platform/process.hpp>
#include <platform/process_table.hpp>

#include "../support/eventually.hpp"
#include "../support/loopback.hpp"
#include "../support/process_state.hpp"
#include "../support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace brelm::brelm_agent_core::services {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kGatewayDir = fs::path(BRELM_FIXTURES_DIR) / "mcp_gateway";
constexpr const char* kOwnerDirVar = "BRELM_GATEWAY_OWNER_DIR";
constexpr const char* kOwnerPortVar = "BRELM_GATEWAY_OWNER_PORT";
// The gateway is two Node.js programs (the adapter, then supergateway), which take many seconds
// each to start on a busy machine. How long its start, its answers and its end take is not what
// this test judges: every wait for one has minutes, the supervisor's readiness wait included.
constexpr auto kReady = std::chrono::minutes(5);

bool port_free(std::uint16_t port) { return test::loopback_port_free(port, /*reuse_address=*/false); }

// What GET /sse answers first (the gateway's "endpoint" event), or what came before a time-out.
std::string first_sse_event(std::uint16_t port) {
  const int fd = test::connect_loopback(port);
  std::string got;
  if (fd >= 0) {
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kReady).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      while (got.find("event: endpoint") == std::string::npos || got.find("sessionId=") == std::string::npos) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }
  return got;
}

// Processes whose environment names `dir` as the data folder: what this test started, at any depth.
std::vector<pid_t> marked_processes(const fs::path& dir) {
  const std::string marker = "BRELM_APP_DATA_DIR=" + dir.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string item;
    while (std::getline(in, item, '\0')) {
      if (item != marker) continue;
      if (const int pid = std::stoi(name); !brelm::test::process_ended(pid)) out.push_back(pid);
      break;
    }
  }
  return out;
}

// A supervisor of the MCP proxy with the gateway's adapter as its program, on its own io threads.
class Supervisor {
 public:
  Supervisor(const fs::path& dir, std::uint16_t port) : dir_(dir), port_(port) {
    // The guard the desktop program finds beside itself.
    platform::set_default_process_guard(fs::path(BRELM_PROCESS_GUARD_PATH));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ServiceHost host;
    host.executor = io_.get_executor();
    host.environment = [dir] {
      return platform::Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                   {"HOME", dir.string()},
                                   {"XDG_DATA_HOME", (dir / "data").string()},
                                   {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                   {"TMPDIR", dir.string()},
                                   {"BRELM_APP_DATA_DIR", dir.string()}};
    };
    manager_ = std::make_shared<ServiceManager>(host, FileServerConfig{}, std::nullopt, config());
  }
  ~Supervisor() {
    if (manager_) run(stop_all_services(manager_));
    manager_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  McpProxyConfig config() const {
    McpProxyConfig c;
    c.bin_path = (kGatewayDir / "mcp-proxy").string();
    c.port = port_;
    c.ready_limit = kReady;
    c.config_json = nlohmann::json{{"mcpServers",
                                    {{"quiet", {{"command", "node"},
                                                {"args", {(kGatewayDir / "quiet-server.js").string()}}}}}}}
                        .dump();
    return c;
  }
  ServiceResult start() { return run(start_mcp_proxy(manager_, config())); }
  bool stop() { return run(stop_mcp_proxy(manager_)).has_value(); }

 private:
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }
  fs::path dir_;
  std::uint16_t port_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  ManagerPtr manager_;
};

class RealGateway : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kOwnerDirVar)) return;  // the owner's role sets up nothing of its own
    if (!fs::exists(kGatewayDir / "node_modules" / "supergateway" / "dist" / "index.js")) {
      GTEST_SKIP() << "node or npm missing: supergateway could not be installed";
    }
    dir_ = tmp_.emplace("brelm-gateway").path();
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    port_ = test::free_loopback_port();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (auto pid : marked_processes(dir_)) ::kill(pid, SIGKILL);
  }
  std::optional<test::TempDir> tmp_;  // none for the owner's role
  fs::path dir_;
  std::uint16_t port_ = 0;
};

// Run by the test below as a process of its own: starts the gateway, says so, and waits to be killed.
TEST_F(RealGateway, OwnerRole) {
  const char* dir = std::getenv(kOwnerDirVar);
  if (!dir) GTEST_SKIP() << "only run as the owner process of StartsAnswersStopsAndDiesWithItsOwner";
  // Its output goes where the test can show it.
  std::freopen((fs::path(dir) / "owner.log").c_str(), "a", stdout);
  std::freopen((fs::path(dir) / "owner.log").c_str(), "a", stderr);
  Supervisor supervisor(dir, static_cast<std::uint16_t>(std::atoi(std::getenv(kOwnerPortVar))));
  auto started = supervisor.start();
  std::ofstream(fs::path(dir) / (started ? "owner.started" : "owner.failed")) << (started ? "" : started.error());
  for (;;) std::this_thread::sleep_for(1h);
}

TEST_F(RealGateway, StartsAnswersStopsAndDiesWithItsOwner) {
  {
    Supervisor supervisor(dir_, port_);
    auto started = supervisor.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto event = first_sse_event(port_);
    EXPECT_NE(event.find("event: endpoint"), std::string::npos) << event;
    EXPECT_NE(event.find("sessionId="), std::string::npos) << event;
    EXPECT_TRUE(supervisor.stop());
    EXPECT_TRUE(test::eventually([&] { return marked_processes(dir_).empty(); }, kReady));
    EXPECT_TRUE(test::eventually([&] { return port_free(port_); }, kReady));
  }

  // The owner dies by SIGKILL with the gateway running: its whole tree goes with it.
  platform::SpawnOptions owner;
  owner.program = fs::read_symlink("/proc/self/exe").string();
  owner.args = {"--gtest_filter=RealGateway.OwnerRole"};
  owner.env = {{kOwnerDirVar, dir_.string()}, {kOwnerPortVar, std::to_string(port_)},
               {"BRELM_APP_DATA_DIR", dir_.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
               {"HOME", dir_.string()}};
  owner.pipe_stdin = owner.pipe_stdout = owner.pipe_stderr = false;
  asio::io_context io;
  auto child = platform::spawn(io.get_executor(), owner);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir_ / "owner.started") || fs::exists(dir_ / "owner.failed"); },
                               kReady + 1min))
      << std::ifstream(dir_ / "owner.log").rdbuf();
  ASSERT_TRUE(fs::exists(dir_ / "owner.started")) << std::ifstream(dir_ / "owner.failed").rdbuf() << "\n"
                                                  << std::ifstream(dir_ / "owner.log").rdbuf();
  ASSERT_NE(first_sse_event(port_).find("event: endpoint"), std::string::npos);
  ASSERT_GE(marked_processes(dir_).size(), 3u);  // the owner, the adapter, the gateway and its server

  ::kill(child->pid(), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return marked_processes(dir_).empty(); }, kReady))
      << "left behind: " << marked_processes(dir_).size();
  EXPECT_TRUE(test::eventually([&] { return port_free(port_); }, kReady));

  // The next start finds the port free and succeeds.
  Supervisor again(dir_, port_);
  auto restarted = again.start();
  EXPECT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_TRUE(again.stop());
}

}  // namespace
}  // namespace brelm::brelm_agent_core::services
