// A start of the services that waits for a slow companion, in the real program: the page reads
// the waiting service as starting, and a stop of all services or the program's end wins at once,
// cutting the wait short, instead of waiting out the start's time limit (10 s for the file
// server's port). What must come within that limit is done without a WebDriver round trip, which a
// busy machine can make longer than that.
#include "support/driven_program.hpp"

#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page's restart of all services, not awaited: its answer lands in window.__restart.
constexpr const char* kRestart =
    "window.__restart = null;"
    "window.brelm.invoke('services_restart_all', {mcpProxyConfig: '{\"mcpServers\":{}}'})"
    ".then(() => { window.__restart = 'ok'; }, (e) => { window.__restart = e && e.message ? e.message : String(e); });";

class SlowStart : public brelm::test::DrivenProgramTest {
 protected:
  // Signed in earlier (the remote service does not answer now, so the start-up stops the
  // services); the file server never opens its port.
  void start_with_a_slow_file_server() {
    store_ = signed_in(completed_store(), "http://127.0.0.1:" + std::to_string(brelm::test::free_tcp_port()),
                       brelm::test::free_tcp_port());
    ASSERT_NO_FATAL_FAILURE(start_program(store_));
    json control = json::parse(brelm::test::read_file(tmp_.path() / "standin.json"), nullptr, false);
    control["brelm-file-server"] = {{"mode", "never"}};
    std::ofstream(tmp_.path() / "standin.json") << control.dump();
    wait_testid("main-window");
    ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
    ASSERT_FALSE(wait_testid("service-BrelmFileServer").empty());
  }

  json store_;
};

TEST_F(SlowStart, TheStopOfAllFromThePageWinsOverTheWaitForAPort) {
  ASSERT_NO_FATAL_FAILURE(start_with_a_slow_file_server());
  // The file server's stand-in runs: its start waits for the port.
  run(std::string(kRestart) + "done(1);");
  ASSERT_TRUE(brelm::test::eventually([&] { return fs::exists(tmp_.path() / "brelm-file-server.record.json"); },
                                      std::chrono::minutes(1)));
  // In the page: once the file server reads Starting, the client page is refreshed; once its row
  // says so, the page stops all services.
  run(std::string("window.__row = [];") +
      "window.__stopped = null;"
      "const row = () => document.querySelector('[data-testid=service-BrelmFileServer]').innerText;"
      "const stopWhenShown = () => {"
      "  window.__row.push(row());"
      "  if (!row().includes('启动中')) { setTimeout(stopWhenShown, 20); return; }"
      "  window.brelm.invoke('services_stop_all').then(() => { window.__stopped = 'ok'; },"
      "                                              (e) => { window.__stopped = String(e); });"
      "};"
      "const poll = () => window.brelm.invoke('services_status_all').then((list) => {"
      "  const fs = list.find((s) => s.service_type === 'BrelmFileServer');"
      "  if (fs && fs.state === 'Starting') {"
      "    document.querySelector('[data-testid=services-refresh]').click();"
      "    stopWhenShown();"
      "  } else { setTimeout(poll, 20); }"
      "});"
      "poll(); done(1);");
  EXPECT_TRUE(wait_until([&] { return eval("window.__stopped") == "ok"; })) << eval("window.__stopped") << program_log();
  // While the start waited for the port, the page said the file server was starting.
  const json rows = eval("window.__row");
  EXPECT_NE(rows.dump().find("启动中"), std::string::npos) << rows;
  EXPECT_EQ(rows.dump().find("运行中"), std::string::npos) << rows;
  // The restart gave up as cancelled, not with the port's time-out.
  EXPECT_TRUE(wait_until([&] { return !eval("window.__restart").is_null(); }));
  EXPECT_EQ(eval("window.__restart"), "服务重启已取消: 收到停止所有服务的请求") << program_log();
  const std::string log = program_log();
  EXPECT_NE(log.find("[FileServer] 启动已放弃"), std::string::npos) << log;
  EXPECT_EQ(log.find("[FileServer] 端口就绪检查失败"), std::string::npos) << log;
  const std::string row = wait_testid("service-BrelmFileServer");
  EXPECT_TRUE(wait_until([&] { return text_of(row).find("已停止") != std::string::npos; })) << text_of(row);
}

TEST_F(SlowStart, TheProgramsEndIsNotHeldUpByTheWaitForAPort) {
  ASSERT_NO_FATAL_FAILURE(start_with_a_slow_file_server());
  const auto programs = brelm::test::children_of(driver_->pid());
  ASSERT_FALSE(programs.empty());
  const int program = programs.front();
  run(std::string(kRestart) + "done(1);");
  // The file server's stand-in runs: its start waits for the port. The program is ended now.
  ASSERT_TRUE(brelm::test::eventually([&] { return fs::exists(tmp_.path() / "brelm-file-server.record.json"); },
                                      brelm::test::kReady))
      << program_log();
  ::kill(program, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_ended(program); }));
  const std::string log = program_log();
  const auto term = log.find("[Signal] 收到 SIGTERM 信号，正在清理子进程...");
  ASSERT_NE(term, std::string::npos) << log;
  const auto done = log.find("[Signal] 子进程已清理，应用即将退出", term);
  ASSERT_NE(done, std::string::npos) << log;
  // The start gave up at the end's stop, before the stop went on: its wait did not run out first.
  const auto gave_up = log.find("[FileServer] 启动已放弃", term);
  EXPECT_LT(gave_up, done) << log;
  EXPECT_EQ(log.find("[FileServer] 端口就绪检查失败"), std::string::npos) << log;
}

}  // namespace
