// A start of the services that waits for a slow companion, in the real program: the page reads
// the waiting service as starting, and a stop of all services or the program's end wins at once,
// cutting the wait short, instead of waiting out the start's time limit.
#include "support/driven_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

    // The page's restart, not awaited: its answer lands in window.__restart.
    run("window.__restart = null;"
        "window.brelm.invoke('services_restart_all', {mcpProxyConfig: '{\"mcpServers\":{}}'})"
        ".then(() => { window.__restart = 'ok'; }, (e) => { window.__restart = e && e.message ? e.message : String(e); });"
        "done(1);");
    // While the start waits for its port, the client page's row of the file server says so.
    const std::string row = wait_testid("service-BrelmFileServer");
    ASSERT_TRUE(wait_until([&] { return text_of(row).find("启动中") != std::string::npos; }))
        << text_of(row) << "\n" << program_log();
    EXPECT_EQ(text_of(row).find("运行中"), std::string::npos);
  }

  json store_;
};

TEST_F(SlowStart, TheStopOfAllFromThePageWinsOverTheWaitForAPort) {
  ASSERT_NO_FATAL_FAILURE(start_with_a_slow_file_server());
  const json stopped = run("window.brelm.invoke('services_stop_all').then(() => done('ok'), (e) => done(String(e)));");
  EXPECT_EQ(stopped, "ok") << program_log();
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
