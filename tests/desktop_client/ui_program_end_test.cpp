// However the desktop program ends, by SIGKILL or by losing its X server, nothing it started
// stays behind: the services with their children (in the service's group, in a group or a
// session of their own, a listener a wrapper started with setsid), an npm run in flight with its
// children, and an agent whose wrapper started a child in a session of its own. Their ports are
// free again, and the next start succeeds.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"

#include "../support/loopback.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// An npm that starts a child in its group and one in a session of its own, then waits for both.
constexpr const char* kLingeringNpm = R"(#!/bin/sh
setsid sleep 1000 &
sleep 1000 &
echo started > "$BRELM_APP_DATA_DIR/npm.started"
wait
)";

bool port_free(int port) {
  return brelm::test::loopback_port_free(static_cast<std::uint16_t>(port), /*reuse_address=*/true);
}

class ProgramEnd : public brelm::test::DrivenProgramTest {
 protected:
  // Live processes that carry this test's own folder in their environment (everything the
  // program started inherits it, the services through their closed environment too), but the
  // WebDriver the test itself runs.
  std::vector<std::pair<int, std::string>> marked_processes() {
    const std::string marker = "BRELM_APP_DATA_DIR=" + tmp_.path().string();
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (pid == ::getpid() || (driver_ && pid == driver_->pid()) || brelm::test::process_ended(pid)) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      std::string item;
      bool ours = false;
      while (std::getline(in, item, '\0')) ours = ours || item == marker;
      if (!ours) continue;
      std::string cmdline = brelm::test::read_file(entry.path() / "cmdline");
      for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
      found.emplace_back(pid, cmdline);
    }
    return found;
  }

  std::string describe(const std::vector<std::pair<int, std::string>>& processes) {
    std::ostringstream out;
    for (auto& [pid, cmdline] : processes) out << "  " << pid << ": " << cmdline << "\n";
    return out.str();
  }

  json read_json(const std::string& name) {
    const std::string text = brelm::test::read_file(tmp_.path() / name);
    return text.empty() ? json() : json::parse(text, nullptr, false);
  }

  int program_pid() {
    auto kids = brelm::test::children_of(driver_->pid());
    return kids.empty() ? -1 : kids.front();
  }

  // The services with children everywhere, an npm run and an agent, all running.
  void start_everything(const json& store) {
    brelm::test::write_program(tmp_.path() / "bin" / "resources" / "node" / "bin" / "npm", kLingeringNpm);
    fs::create_directories(tmp_.path() / "bin" / "resources" / "uv" / "bin");
    ASSERT_NO_FATAL_FAILURE(start_program(store));
    json control = read_json("standin.json");
    const json children = {"group", "newgroup", "session"};
    control["brelm-file-server"] = {{"children", children}};
    control["brelm-lanproxy"] = {{"children", children}};
    control["mcp-proxy"] = {{"children", children}, {"listener", "session"}};
    std::ofstream(tmp_.path() / "standin.json") << control.dump();

    wait_testid("main-window");
    // The start-up's own stop of the services (no saved sign-in) comes first.
    ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
    const json restarted = run("window.brelm.invoke('services_restart_all', {mcpProxyConfig: '{\"mcpServers\":{}}'})"
                               ".then(() => done('ok'), (e) => done(String(e)));");
    ASSERT_EQ(restarted, "ok") << program_log();
    for (const char* role : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
      ASSERT_TRUE(wait_until([&] { return read_json(std::string(role) + ".children.json").contains("pids"); })) << role;
    }
    ASSERT_TRUE(read_json("mcp-proxy.listener.json").contains("pid"));

    // An npm run in flight (asked for and not awaited).
    run("window.brelm.invoke('dependency_local_check_latest', {packageName: 'left-pad'}).catch(() => {}); done('sent');");
    ASSERT_TRUE(wait_until([&] { return fs::exists(tmp_.path() / "npm.started"); })) << program_log();

    // An agent whose wrapper starts a child in a session of its own.
    const json chat{{"user_id", "u"},
                    {"project_id", "p"},
                    {"prompt", "hello"},
                    {"agent_config",
                     {{"agent_server",
                       {{"command", "/bin/sh"},
                        {"args", {"-c", "setsid sleep 1000 & exec \"$0\" --prompt=hang", BRELM_FAKE_ACP_AGENT_PATH}}}}}}};
    auto [status, body] = brelm::test::http_request(
        "POST", "http://127.0.0.1:" + std::to_string(store["setup.agent_port"].get<int>()) + "/computer/chat", chat.dump());
    ASSERT_EQ(status, 200) << body << program_log();
    ASSERT_TRUE(wait_until([&] {
      for (auto& [pid, cmdline] : marked_processes()) {
        if (cmdline.find("fake_acp_agent --prompt=hang") != std::string::npos) return true;
      }
      return false;
    })) << describe(marked_processes());
  }

  // Signed in earlier (the remote service does not answer now, so the start-up stops the
  // services), with the LAN proxy client's relay as sign-in saved it.
  static json with_lanproxy(json store) {
    return signed_in(std::move(store), "http://127.0.0.1:" + std::to_string(brelm::test::free_tcp_port()),
                     brelm::test::free_tcp_port());
  }

  void expect_nothing_left(const json& store) {
    std::vector<std::pair<int, std::string>> left;
    const bool gone = wait_until([&] { return (left = marked_processes()).empty(); });
    EXPECT_TRUE(gone) << "left behind:\n" << describe(left);
    for (const char* key : {"setup.file_server_port", "setup.mcp_proxy_port", "setup.agent_port"}) {
      EXPECT_TRUE(wait_until([&] { return port_free(store[key].get<int>()); })) << key;
    }
  }
};

TEST_F(ProgramEnd, SigkillOfTheProgramLeavesNothingBehindAndTheNextStartSucceeds) {
  const json store = with_lanproxy(completed_store());
  ASSERT_NO_FATAL_FAILURE(start_everything(store));
  const auto running = marked_processes();
  ASSERT_GE(running.size(), 20u) << describe(running);

  const int program = program_pid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  expect_nothing_left(store);

  // The next start takes the same ports.
  ASSERT_NO_FATAL_FAILURE(start((tmp_.path() / "bin" / "brelm-agent").string(), json::object()));
  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
  const json restarted = run("window.brelm.invoke('services_restart_all', {mcpProxyConfig: '{\"mcpServers\":{}}'})"
                             ".then(() => done('ok'), (e) => done(String(e)));");
  EXPECT_EQ(restarted, "ok") << program_log();
}

TEST_F(ProgramEnd, LosingTheDisplayStopsEverythingInOrder) {
  const json store = with_lanproxy(completed_store());
  ASSERT_NO_FATAL_FAILURE(start_everything(store));
  const int program = program_pid();
  ASSERT_GT(program, 0);

  xvfb_.kill();
  expect_nothing_left(store);
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_ended(program); }));
  const std::string log = program_log();
  const auto lost = log.find("[Window] 与显示服务器的连接已断开，停止所有服务并退出");
  ASSERT_NE(lost, std::string::npos) << log;
  EXPECT_NE(log.find("[Exit] 所有服务已停止", lost), std::string::npos) << log;
}

}  // namespace
