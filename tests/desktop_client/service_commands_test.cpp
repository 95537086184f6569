// Restart, stop, status and single-service commands through the dispatcher, against the services'
// stand-in on real ports of 127.0.0.1 and the real in-process agent runner.
#include "support/command_harness.hpp"
#include "../support/eventually.hpp"

#include <desktop_client/commands/service_commands.hpp>
#include <platform/port_probe.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

json states(const json& list) {
  json out = json::object();
  for (const auto& e : list) out[e["service_type"].get<std::string>()] = e["state"];
  return out;
}

const json kAllStopped{{"BrelmFileServer", "Stopped"}, {"BrelmLanproxy", "Stopped"}, {"Veltra", "Stopped"},
                       {"McpProxy", "Stopped"}};
const json kAllRunning{{"BrelmFileServer", "Running"}, {"BrelmLanproxy", "Running"}, {"Veltra", "Running"},
                       {"McpProxy", "Running"}};

class ServiceCommands : public CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    services_used_ = true;
  }

  // Everything a restart reads, as the wizard and sign-in leave it.
  void sign_in() {
    agent_port_ = free_port();
    file_port_ = free_port();
    mcp_port_ = free_port();
    store_set("setup.agent_port", agent_port_);
    store_set("setup.file_server_port", file_port_);
    store_set("setup.mcp_proxy_port", mcp_port_);
    store_set("setup.workspace_dir", (dir_ / "ws").string());
    store_set("setup.mcp_proxy_config", R"({"mcpServers":{}})");
    store_set("lanproxy.server_host", " https://relay-a ");
    store_set("lanproxy.server_port", 60003);
    store_set("auth.saved_key", "abcd1234efgh");
  }

  json status() {
    auto r = call("services_status_all");
    EXPECT_TRUE(r.has_value());
    return r ? json(*r) : json();
  }

  // The payloads of the status events so far.
  std::vector<json> status_events() {
    std::vector<json> out;
    for (auto& [name, payload] : events_.all()) {
      if (name == "service_status_change") out.push_back(payload);
    }
    return out;
  }

  json record(const std::string& role) {
    std::ifstream in(dir_ / (role + ".record.json"));
    if (!in) return nullptr;
    return json::parse(in, nullptr, false);
  }

  std::uint16_t agent_port_ = 0, file_port_ = 0, mcp_port_ = 0;
};

TEST_F(ServiceCommands, StatusAndHealthWithNothingRunning) {
  const json list = status();
  ASSERT_EQ(list.size(), 4u);
  const std::vector<std::string> order{"BrelmFileServer", "BrelmLanproxy", "Veltra", "McpProxy"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i], (json{{"service_type", order[i]}, {"state", "Stopped"}, {"pid", nullptr}}));
  }

  // Something else listens on the agent port: reachable although the runner is stopped.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  store_set("setup.agent_port", ntohs(a.sin_port));
  store_set("setup.mcp_proxy_port", "18099");

  auto health = call("service_health");
  ASSERT_TRUE(health.has_value());
  ASSERT_EQ(health->size(), 4u);
  EXPECT_EQ((*health)[0]["port"], nullptr);
  EXPECT_EQ((*health)[0]["port_reachable"], false);
  EXPECT_EQ((*health)[1]["port"], nullptr);
  EXPECT_EQ((*health)[1]["port_reachable"], false);
  EXPECT_EQ((*health)[2]["port"], ntohs(a.sin_port));
  EXPECT_EQ((*health)[2]["port_reachable"], true);
  EXPECT_EQ((*health)[2]["state"], "Stopped");
  EXPECT_EQ((*health)[3]["port"], nullptr);  // a text is no port

  auto mcp = call("mcp_proxy_status");
  ASSERT_TRUE(mcp.has_value());
  EXPECT_EQ((*mcp)["service_type"], "McpProxy");
  EXPECT_EQ((*mcp)["state"], "Stopped");
  EXPECT_EQ((*mcp)["port"], 18099);
  ::close(fd);
}

TEST_F(ServiceCommands, RestartStartsAllFromTheStoreAndStopEndsThem) {
  sign_in();
  auto restarted = call("services_restart_all");
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(*restarted, true);
  EXPECT_EQ(states(status()), kAllRunning);
  ASSERT_FALSE(status_events().empty());
  EXPECT_EQ(states(status_events().back()), kAllRunning);

  // The LAN proxy client got the stored relay without its scheme, and the stored key.
  const json lanproxy = record("brelm-lanproxy");
  EXPECT_EQ(lanproxy["args"], (json{"-s", "relay-a", "-p", "60003", "-k", "abcd1234efgh", "--ssl=true"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "ws" / "computer-project-workspace"));
  EXPECT_EQ(record("brelm-file-server")["env"]["PORT"], std::to_string(file_port_));
  const json mcp_args = record("mcp-proxy")["args"];
  EXPECT_NE(std::find(mcp_args.begin(), mcp_args.end(), json(R"({"mcpServers":{}})")), mcp_args.end()) << mcp_args;

  auto stopped = call("services_stop_all");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(states(status()), kAllStopped);
  EXPECT_EQ(states(status_events().back()), kAllStopped);
  EXPECT_TRUE(platform::is_port_available(agent_port_));
}

TEST_F(ServiceCommands, FailedRestartsStillReportTheStates) {
  // Nothing saved yet: the restart fails at once, and the page still learns the states.
  EXPECT_EQ(call("services_restart_all"), std::unexpected(std::string("配置缺失: setup.agent_port (Agent 服务端口)")));
  ASSERT_EQ(status_events().size(), 1u);
  EXPECT_EQ(states(status_events().back()), kAllStopped);

  // Ports saved but no sign-in: the runner and the file server run, the rest does not.
  store_set("setup.agent_port", free_port());
  store_set("setup.file_server_port", free_port());
  store_set("setup.workspace_dir", (dir_ / "ws").string());
  EXPECT_EQ(call("services_restart_all"),
            std::unexpected(std::string("配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置")));
  ASSERT_EQ(status_events().size(), 2u);
  EXPECT_EQ(states(status_events().back()), (json{{"BrelmFileServer", "Running"}, {"BrelmLanproxy", "Stopped"},
                                                  {"Veltra", "Running"}, {"McpProxy", "Stopped"}}));

  // Host and port but no key.
  store_set("lanproxy.server_host", "relay-a");
  store_set("lanproxy.server_port", 60003);
  EXPECT_EQ(call("services_restart_all"), std::unexpected(std::string("配置缺失: auth.saved_key (客户端密钥)")));
  EXPECT_EQ(status_events().size(), 3u);
}

TEST_F(ServiceCommands, SingleServiceCommandsReadTheStoreAndReport) {
  // The LAN proxy client has no defaults: each missing value is its own message.
  EXPECT_EQ(call("lanproxy_start"),
            std::unexpected(std::string("配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置")));
  store_set("lanproxy.server_host", "relay-a");
  store_set("lanproxy.server_port", 60003);
  EXPECT_EQ(call("lanproxy_start"),
            std::unexpected(std::string("配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥")));
  EXPECT_EQ(status_events().size(), 2u);  // failures are reported too

  sign_in();
  EXPECT_EQ(call("lanproxy_restart"), json(true));
  // The file server starts on the stored port, as the restart of all would start it.
  EXPECT_EQ(call("file_server_start"), json(true));
  EXPECT_EQ(record("brelm-file-server")["env"]["PORT"], std::to_string(file_port_));
  EXPECT_EQ(call("veltra_start"), json(true));
  EXPECT_EQ(call("veltra_start"), json(true));  // the first runner gives way to the second
  EXPECT_EQ(call("veltra_restart"), json(true));
  const std::uint16_t explicit_port = free_port();
  EXPECT_EQ(call("mcp_proxy_start", {{"configJson", R"({"mcpServers":{"a":{"command":"uvx"}}})"}, {"port", explicit_port}}),
            json(true));
  EXPECT_EQ(states(status()), kAllRunning);
  EXPECT_EQ(states(status_events().back()), kAllRunning);
  const json mcp_args = record("mcp-proxy")["args"];
  EXPECT_EQ(mcp_args[2], std::to_string(explicit_port));

  for (std::string cmd : {"lanproxy_stop", "file_server_stop", "veltra_stop", "mcp_proxy_stop", "veltra_stop"}) {
    EXPECT_EQ(call(cmd), json(true)) << cmd;
  }
  EXPECT_EQ(states(status()), kAllStopped);
  EXPECT_EQ(states(status_events().back()), kAllStopped);
  EXPECT_TRUE(platform::is_port_available(agent_port_));
}

TEST_F(ServiceCommands, AStopThatComesDuringARestartWins) {
  sign_in();
  std::promise<desktop_client::shell::CommandResult> restart;
  commands::Dispatcher dispatcher(ctx_);
  dispatcher.dispatch_command("services_restart_all", json::object(),
                              [&](desktop_client::shell::CommandResult r) { restart.set_value(std::move(r)); });
  // Once the restart is under way, the page asks to stop everything.
  ASSERT_TRUE(eventually([&] { return states(status())["Veltra"] == "Running"; }));
  EXPECT_EQ(call("services_stop_all"), json(true));
  auto restarted = restart.get_future().get();
  if (!restarted) {
    EXPECT_EQ(restarted.error(), "服务重启已取消: 收到停止所有服务的请求");
  }
  EXPECT_EQ(states(status()), kAllStopped);

  // The tray's restart after the program was asked to end starts nothing.
  commands::ServicesControl control(ctx_);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(control.restart_all_services(stop.get_token()).has_value());
  EXPECT_EQ(control.any_service_running(std::chrono::seconds(30)), false);
  EXPECT_TRUE(control.restart_all_services(std::stop_source().get_token()).has_value());
  EXPECT_EQ(control.any_service_running(std::chrono::seconds(30)), true);
  EXPECT_TRUE(control.stop_all_services().has_value());
  EXPECT_EQ(states(status_events().back()), kAllStopped);
}

}  // namespace
}  // namespace brelm::test
