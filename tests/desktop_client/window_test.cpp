// The real program under an Xvfb display of its own: it shows its window, hides to the tray on a
// close request with all services stopped, hands a second start over to the first, and ends on
// SIGTERM with exit code 0 and no child left.
#include "support/desktop_support.hpp"

#include "../support/eventually.hpp"
#include "../support/ordinary_user.hpp"

#include <desktop_client/shell/log_files.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using brelm::test::kReady;
// Every wait here is one for readiness (a window shown, a line logged, a program ended).
template <class Pred>
bool ready(Pred pred) {
  return brelm::test::eventually(pred, kReady);
}
using namespace std::chrono_literals;

constexpr const char* kTitle = "Brelm Agent";

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.available()) GTEST_SKIP() << "no X server could be started (Xvfb missing?)";
    runtime_ = tmp_.path() / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }

  // `bus`: the session bus the program sees; by default none at all.
  std::map<std::string, std::string> env(const std::string& bus = "unix:path=/nonexistent",
                                         const fs::path& runtime = {}) const {
    const auto home = tmp_.path();
    return brelm::test::base_env({{"DISPLAY", xvfb_.display()},
                                  {"HOME", home.string()},
                                  {"XDG_RUNTIME_DIR", (runtime.empty() ? runtime_ : runtime).string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                  {"XDG_STATE_HOME", (home / "state").string()},
                                  // Never the user's bus: nothing may start one that outlives us.
                                  {"DBUS_SESSION_BUS_ADDRESS", bus},
                                  {"GTK_A11Y", "none"},
                                  {"NO_AT_BRIDGE", "1"}});
  }

  std::unique_ptr<brelm::test::Child> start(const std::string& name, std::vector<std::string> args = {},
                                            std::map<std::string, std::string> environment = {}) {
    args.insert(args.begin(), BRELM_DESKTOP_APP_PATH);
    return std::make_unique<brelm::test::Child>(args, environment.empty() ? env() : environment,
                                                tmp_.path() / (name + ".log"));
  }
  // The program as an ordinary user: run by root (as CI runs), it runs as nobody, and the test's
  // folders are nobody's first (give_folders_to_nobody).
  std::unique_ptr<brelm::test::Child> start_as_user(const std::string& name,
                                                    std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> argv{BRELM_DESKTOP_APP_PATH};
    if (::geteuid() == 0) {
      const std::string id = std::to_string(brelm::test::kNobody);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    return std::make_unique<brelm::test::Child>(argv, environment.empty() ? env() : environment,
                                                tmp_.path() / (name + ".log"));
  }
  void give_folders_to_nobody() {
    if (::geteuid() != 0) return;
    for (fs::path up = tmp_.path().parent_path(); !up.empty(); up = up.parent_path()) {
      std::error_code ec;
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add, ec);
      if (up == up.root_path()) break;
    }
    ASSERT_EQ(::lchown(tmp_.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0) << e.path();
    }
  }

  // A private session bus with a tray host on it (a stand-in watcher).
  bool with_tray_host() {
    if (!bus_.available()) return false;
    return bus_.start_tray_watcher(true);
  }

  static bool logged(const brelm::test::Child& c, const std::string& text) {
    return brelm::test::read_file(c.log()).find(text) != std::string::npos;
  }

  void screenshot(const std::string& name) {
    fs::create_directories(BRELM_ARTIFACTS_DIR);
    const fs::path file = fs::path(BRELM_ARTIFACTS_DIR) / name;
    if (::access("/usr/bin/import", X_OK) != 0) return;
    brelm::test::Child shot({"/usr/bin/import", "-display", xvfb_.display(), "-window", "root",
                             file.string()},
                            brelm::test::base_env({}), tmp_.path() / "import.log");
    ASSERT_TRUE(shot.wait(kReady));
    EXPECT_TRUE(fs::exists(file)) << brelm::test::read_file(tmp_.path() / "import.log");
  }

  brelm::test::Xvfb xvfb_;
  brelm::test::TempDir tmp_;
  brelm::test::SessionBus bus_;
  fs::path runtime_;
};

TEST_F(DesktopWindowTest, ShowsHidesToTrayHandsOverAndQuitsOnSigterm) {
  ASSERT_TRUE(with_tray_host()) << "dbus-daemon or the stand-in watcher could not start";
  auto app = start("first", {}, env(bus_.address()));
  // The window appears with its page, and the page's command round trip has answered.
  ASSERT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }))
      << brelm::test::read_file(app->log());
  const auto shown = brelm::test::x_window_state(xvfb_.display(), kTitle);
  EXPECT_EQ(shown.width, 960);
  EXPECT_EQ(shown.height, 640);
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载: brelm://app/index.html"); }));
  // The tray counts as created once a host shows it.
  EXPECT_TRUE(ready([&] { return logged(*app, "[Tray] 系统托盘已创建"); })) << brelm::test::read_file(app->log());
  // Console lines name where they were logged: "<target>: <file>:<line>: <message>".
  EXPECT_TRUE(std::regex_search(brelm::test::read_file(app->log()),
                                std::regex(R"( brelm_agent: window\.cpp:[0-9]+: \[Window\] 页面已加载)")))
      << brelm::test::read_file(app->log());
  ASSERT_TRUE(ready([&] { return logged(*app, "[Tray] 系统托盘宿主可用"); })) << brelm::test::read_file(app->log());
  // The window carries the program's icon, at the sizes desktops pick from.
  const auto icons = brelm::test::x_window_icons(xvfb_.display(), kTitle);
  EXPECT_NE(std::find(icons.begin(), icons.end(), std::pair<int, int>{48, 48}), icons.end()) << icons.size();
  EXPECT_NE(std::find(icons.begin(), icons.end(), std::pair<int, int>{256, 256}), icons.end()) << icons.size();
  std::this_thread::sleep_for(1s);  // let the page paint before the picture
  screenshot("main-window.png");

  // A close request stops the services and hides the window; the program keeps running.
  ASSERT_TRUE(brelm::test::x_request_close(xvfb_.display(), kTitle));
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 窗口已隐藏到托盘"); }))
      << brelm::test::read_file(app->log());
  EXPECT_TRUE(logged(*app, "[Window] 收到 CloseRequested 事件，停止所有服务并隐藏到托盘"));
  EXPECT_TRUE(ready([&] { return !brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }));
  EXPECT_TRUE(app->running());

  // A second start asks the first to show its window and ends at once.
  auto second = start("second", {}, env(bus_.address()));
  auto second_status = second->wait(kReady);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0)
      << brelm::test::read_file(second->log());
  EXPECT_TRUE(logged(*second, "已有实例在运行"));
  EXPECT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }));
  EXPECT_TRUE(logged(*app, "另一个实例请求显示主窗口"));

  // SIGTERM: orderly stop, exit code 0, and the web view's helper processes end with it.
  const auto helpers = brelm::test::children_of(app->pid());
  EXPECT_FALSE(helpers.empty());
  app->signal(SIGTERM);
  auto status = app->wait(kReady);
  ASSERT_TRUE(status) << brelm::test::read_file(app->log());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brelm::test::read_file(app->log());
  const std::string log = brelm::test::read_file(app->log());
  for (const char* line : {"[Signal] 收到 SIGTERM 信号，正在清理子进程...",
                           "[Signal] 子进程已清理，应用即将退出", "[Exit] 应用正在退出，停止所有服务...",
                           "[Exit] 所有服务已停止"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  for (int pid : helpers) {
    EXPECT_TRUE(ready([&] { return brelm::test::process_ended(pid); })) << "helper " << pid;
  }

  // The same lines, without colours, are in the day's file of the log folder, the last included.
  const auto now = std::chrono::system_clock::now();
  const fs::path logs = tmp_.path() / "state" / "brelm-agent" / "logs";
  std::string file_text;
  for (auto day : {now, now - std::chrono::hours(24)}) {  // the run may have crossed midnight UTC
    file_text += brelm::test::read_file(logs / brelm::desktop_client::shell::log_file_name("brelm-agent", day));
  }
  EXPECT_NE(file_text.find("[Window] 页面已加载: brelm://app/index.html"), std::string::npos) << file_text;
  EXPECT_NE(file_text.find("[Exit] 所有服务已停止"), std::string::npos) << file_text;
  EXPECT_EQ(file_text.find('\x1b'), std::string::npos);
}

// Sixty connections to the instance socket that never say anything, opened again as soon as the
// program drops them: a later start still raises the hidden window while they go on.
TEST_F(DesktopWindowTest, SilentInstanceConnectionsDoNotStopASecondStart) {
  // A tray host on the bus, so the minimized start stays hidden.
  ASSERT_TRUE(with_tray_host()) << "dbus-daemon or the stand-in watcher could not start";
  auto app = start("silent", {"--minimized"}, env(bus_.address()));
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载") && logged(*app, "[Tray] 系统托盘宿主可用"); }))
      << brelm::test::read_file(app->log());
  ASSERT_FALSE(brelm::test::x_window_state(xvfb_.display(), kTitle).viewable);

  const fs::path socket = runtime_ / "brelm-agent" / "instance.sock";
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> silent;
  for (int i = 0; i < 60; ++i) {
    silent.emplace_back([&] {
      while (!stop) {
        const int fd = brelm::test::connect_unix(socket);
        if (fd < 0) continue;
        ++connected;
        // Hold it, saying nothing, until the program drops it or the test ends.
        pollfd p{fd, POLLIN, 0};
        while (!stop && ::poll(&p, 1, 100) == 0) {
        }
        ::close(fd);
      }
    });
  }
  EXPECT_TRUE(ready([&] { return connected.load() >= 60; }));

  auto second = start("second", {}, env(bus_.address()));
  auto second_status = second->wait(kReady);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0)
      << brelm::test::read_file(second->log());
  EXPECT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }));
  EXPECT_TRUE(logged(*app, "另一个实例请求显示主窗口"));
  EXPECT_FALSE(stop.load());  // still going on while the window came up

  stop = true;
  for (auto& t : silent) t.join();
  app->signal(SIGTERM);
  auto status = app->wait(kReady);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(DesktopWindowTest, MinimizedStartHidesOnlyIntoATrayThatAHostShows) {
  // A tray host on the bus: the start stays hidden until asked for.
  ASSERT_TRUE(with_tray_host()) << "dbus-daemon or the stand-in watcher could not start";
  auto app = start("minimized", {"--minimized"}, env(bus_.address()));
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载") && logged(*app, "[Tray] 系统托盘宿主可用"); }))
      << brelm::test::read_file(app->log());
  EXPECT_FALSE(brelm::test::x_window_state(xvfb_.display(), kTitle).viewable);
  auto second = start("second", {}, env(bus_.address()));
  ASSERT_TRUE(second->wait(kReady));
  EXPECT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }));

  // Hidden again into the tray; the host leaves: the window comes back rather than stay unseen.
  ASSERT_TRUE(brelm::test::x_request_close(xvfb_.display(), kTitle));
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 窗口已隐藏到托盘"); })) << brelm::test::read_file(app->log());
  EXPECT_TRUE(ready([&] { return !brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }));
  bus_.toggle_tray_host();
  EXPECT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }))
      << brelm::test::read_file(app->log());
  EXPECT_TRUE(logged(*app, "[Tray] 系统托盘宿主不可用"));
  app->signal(SIGINT);
  auto status = app->wait(kReady);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(DesktopWindowTest, MinimizedStartWithoutATrayHostShowsTheWindowAndCloseMinimises) {
  // Stock GNOME: no StatusNotifier host (here: no session bus at all, and a bus whose watcher
  // has no host). The indicator would show nowhere, so the window must.
  struct Case {
    const char* name;
    bool bus;
  };
  for (const Case c : {Case{"no-bus", false}, Case{"no-host", true}}) {
    SCOPED_TRACE(c.name);
    brelm::test::SessionBus bus;
    if (c.bus) {
      ASSERT_TRUE(bus.available() && bus.start_tray_watcher(false));
    }
    auto app = start(c.name, {"--minimized"}, c.bus ? env(bus.address()) : env());
    ASSERT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }))
        << brelm::test::read_file(app->log());
    EXPECT_TRUE(logged(*app, "[Window] 没有可用的系统托盘，启动时显示窗口")) << brelm::test::read_file(app->log());
    // The log says what tray_status answers: no tray to see.
    EXPECT_TRUE(logged(*app, "[Tray] 没有系统托盘宿主，托盘图标不可见，托盘不可用")) << brelm::test::read_file(app->log());
    EXPECT_FALSE(logged(*app, "[Tray] 系统托盘已创建"));
    // Nothing claims an icon was made that no one shows.
    EXPECT_FALSE(logged(*app, "托盘图标已创建")) << brelm::test::read_file(app->log());
    // A close request stops the services and minimises; the window is never hidden away.
    ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载"); }));
    ASSERT_TRUE(brelm::test::x_request_close(xvfb_.display(), kTitle));
    ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 没有可用的系统托盘，窗口已最小化"); }))
        << brelm::test::read_file(app->log());
    EXPECT_FALSE(logged(*app, "[Window] 窗口已隐藏到托盘"));
    EXPECT_TRUE(brelm::test::x_window_state(xvfb_.display(), kTitle).viewable);  // no window manager to iconify it
    app->signal(SIGTERM);
    auto status = app->wait(kReady);
    ASSERT_TRUE(status) << brelm::test::read_file(app->log());
  }
}

// Each signal that asks the program to end ends it in order: the services are stopped, exit code 0.
// SIGHUP (the session or terminal that started it went away) included. The log names the signal
// that came.
TEST_F(DesktopWindowTest, EndsInOrderOnEachStopSignal) {
  struct Case {
    std::string name;
    int signal;
    std::string said;  // the signal as the log names it
  };
  for (const auto& [name, signal, said] :
       std::vector<Case>{{"SIGINT", SIGINT, "Ctrl+C"}, {"SIGTERM", SIGTERM, "SIGTERM"}, {"SIGHUP", SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    auto app = start(name);
    ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载"); })) << brelm::test::read_file(app->log());
    app->signal(signal);
    auto status = app->wait(kReady);
    ASSERT_TRUE(status) << brelm::test::read_file(app->log());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brelm::test::read_file(app->log());
    EXPECT_TRUE(logged(*app, "[Exit] 所有服务已停止")) << brelm::test::read_file(app->log());
    const std::string log = brelm::test::read_file(app->log());
    EXPECT_NE(log.find("[Signal] 收到 " + said + " 信号，正在清理子进程..."), std::string::npos) << log;
    EXPECT_EQ(log.find("[Signal] 收到", log.find("[Signal] 收到") + 1), std::string::npos) << log;
  }
}

// Both programs read their command lines alike: "--opt value" and "--opt=value", a missing value
// named, an undeclared option refused with exit code 2. The desktop program takes `--tab PAGE`
// (`-t PAGE`) and ignores it; the runner does not know it. A row that `runs` is started, waited for
// until it serves (the page loaded, the runner listening), and ended with SIGTERM (exit code 0).
TEST_F(DesktopWindowTest, BothProgramsReadTheirOptionsAlike) {
  const fs::path config = tmp_.path() / "app-config.json";
  std::ofstream(config) << "{}";
  const std::string missing = (tmp_.path() / "missing.json").string();
  const std::string projects = (tmp_.path() / "projects").string();
  const std::string desktop = BRELM_DESKTOP_APP_PATH;
  const std::string runner = BRELM_RUNNER_PATH;
  constexpr int kRuns = -1;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;  // kRuns: serves until it is ended
    std::string says;
  };
  const std::vector<Case> cases{
      {desktop, {"--help"}, 0, "  --tab PAGE, -t PAGE "},
      {desktop, {"-h"}, 0, "  --help, -h "},
      {desktop, {"--tab", "about"}, kRuns, "[Window] 页面已加载"},
      {desktop, {"-t", "about", "--config=" + config.string()}, kRuns, "[Window] 页面已加载"},
      {desktop, {"--tab=about", "--config", config.string()}, kRuns, "[Window] 页面已加载"},
      {desktop, {"--config"}, 2, "brelm-agent: --config needs a value\n"},
      {desktop, {"--tab"}, 2, "brelm-agent: --tab needs a value\n"},
      {desktop, {"--config="}, 2, "brelm-agent: --config needs a value\n"},
      {desktop, {"--config=" + missing}, 1, "brelm-agent: cannot read " + missing + ": No such file or directory\n"},
      {desktop, {"--minimized=yes"}, 2, "brelm-agent: --minimized takes no value\n"},
      {desktop, {"--bogus", "x"}, 2, "brelm-agent: unknown option: --bogus\n"},
      {runner, {"--help"}, 0, "  --port N "},
      {runner, {"-h"}, 0, "  --help, -h "},
      {runner, {"--bind", "localhost"}, 2, "brelm-agent-runner: invalid address: localhost"},
      {runner, {"--port=0", "--projects-dir=" + projects}, kRuns, "监听 127.0.0.1:"},
      {runner, {"--port", "0", "--projects-dir", projects, "--log-level=debug"}, kRuns, "监听 127.0.0.1:"},
      {runner, {"--port"}, 2, "brelm-agent-runner: --port needs a value\n"},
      {runner, {"--port", "--projects-dir", projects}, 2, "brelm-agent-runner: --port needs a value\n"},
      {runner, {"--log-level"}, 2, "brelm-agent-runner: --log-level needs a value\n"},
      {runner, {"--port=x"}, 2, "brelm-agent-runner: invalid port: x\n"},
      {runner, {"--help=yes"}, 2, "brelm-agent-runner: --help takes no value\n"},
      {runner, {"--tab", "about"}, 2, "brelm-agent-runner: unknown option: --tab\n"},
      {runner, {"-t", "about"}, 2, "brelm-agent-runner: unknown option: -t\n"},
  };
  int row = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : argv) line += " " + a;
    SCOPED_TRACE(line);
    brelm::test::Child app(argv, env(), tmp_.path() / ("options-" + std::to_string(row++) + ".log"));
    if (c.status == kRuns) {
      ASSERT_TRUE(ready([&] { return logged(app, c.says); })) << brelm::test::read_file(app.log());
      app.signal(SIGTERM);
    }
    const auto status = app.wait(kReady);
    ASSERT_TRUE(status) << brelm::test::read_file(app.log());
    const std::string out = brelm::test::read_file(app.log());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == std::max(c.status, 0)) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // A refused command line is followed by the help; nothing else names an option.
    if (c.status == 2) {
      EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
    }
  }
}

TEST_F(DesktopWindowTest, TwoStartsOnOneDataFolderShareOneProgram) {
  // Different runtime folders, the same data folder: the second start hands over to the first
  // instead of running a second program on the same settings store.
  const fs::path other_runtime = tmp_.path() / "runtime-2";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto app = start("first");
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载"); })) << brelm::test::read_file(app->log());
  auto second = start("second", {}, env("unix:path=/nonexistent", other_runtime));
  auto second_status = second->wait(kReady);
  ASSERT_TRUE(second_status) << brelm::test::read_file(second->log());
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0) << brelm::test::read_file(second->log());
  EXPECT_TRUE(logged(*second, "已有实例在运行")) << brelm::test::read_file(second->log());
  EXPECT_TRUE(ready([&] { return logged(*app, "另一个实例请求显示主窗口"); }));
  app->signal(SIGTERM);
  ASSERT_TRUE(app->wait(kReady));
}

// The running program ends in order (SIGTERM) and the user starts it again at once, 1 s and 2 s
// into that end, and once while the end is held half done (stopped with SIGSTOP, so that the start
// surely comes while the other still holds the data folder, however slowly a busy machine starts
// it): the new start never gives up while the ending one still holds the data folder, nor takes
// the ending one for a hand-over. It becomes the program (its page loaded, its window shown) once
// the other has ended, and a later start hands over to it. As an ordinary user.
TEST_F(DesktopWindowTest, AStartDuringTheOrderlyEndBecomesTheProgram) {
  ASSERT_NO_FATAL_FAILURE(give_folders_to_nobody());
  auto running = start_as_user("first");
  ASSERT_TRUE(ready([&] { return logged(*running, "[Window] 页面已加载"); })) << brelm::test::read_file(running->log());
  struct Row {
    std::chrono::milliseconds after;
    bool held;
  };
  int round = 0;
  for (const auto row : {Row{0ms, false}, Row{0ms, true}, Row{1000ms, false}, Row{2000ms, false}}) {
    SCOPED_TRACE("started " + std::to_string(row.after.count()) + " ms into the end" + (row.held ? ", held" : ""));
    running->signal(SIGTERM);
    if (row.held) {
      // The services' stop has begun, so the program no longer takes hand-overs.
      ASSERT_TRUE(ready([&] { return logged(*running, "停止所有服务"); })) << brelm::test::read_file(running->log());
      running->signal(SIGSTOP);
    }
    std::this_thread::sleep_for(row.after);
    auto next = start_as_user("next-" + std::to_string(round++));
    if (row.held) {
      // The other still held the data folder: the start said that it waited.
      EXPECT_TRUE(ready([&] { return logged(*next, "等待它结束") || brelm::test::process_ended(next->pid()); }));
      EXPECT_TRUE(logged(*next, "等待它结束")) << brelm::test::read_file(next->log());
      running->signal(SIGCONT);
    }
    const auto ended = running->wait(kReady);
    ASSERT_TRUE(ended) << brelm::test::read_file(running->log());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << brelm::test::read_file(running->log());
    ASSERT_TRUE(ready([&] { return logged(*next, "[Window] 页面已加载") || brelm::test::process_ended(next->pid()); }));
    ASSERT_FALSE(brelm::test::process_ended(next->pid())) << "no program runs:\n" << brelm::test::read_file(next->log());
    EXPECT_FALSE(logged(*next, "已有实例在运行")) << brelm::test::read_file(next->log());
    EXPECT_TRUE(ready([&] { return brelm::test::x_viewable_windows(xvfb_.display(), kTitle) == 1; }));
    running = std::move(next);
  }
  auto later = start_as_user("later");
  const auto status = later->wait(kReady);
  ASSERT_TRUE(status) << brelm::test::read_file(later->log());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brelm::test::read_file(later->log());
  EXPECT_TRUE(logged(*later, "已有实例在运行")) << brelm::test::read_file(later->log());
  EXPECT_TRUE(ready([&] { return logged(*running, "另一个实例请求显示主窗口"); }));
  running->signal(SIGTERM);
  const auto last = running->wait(kReady);
  ASSERT_TRUE(last);
  EXPECT_TRUE(WIFEXITED(*last) && WEXITSTATUS(*last) == 0) << brelm::test::read_file(running->log());
}

// Without XDG_RUNTIME_DIR the runtime folder would be a fixed name under the shared temporary
// folder, which another user can make first (here: one open to everybody, where we cannot make our
// socket). The data folder's lock is taken all the same and the socket goes into the data folder:
// the second start on the same data folder hands over instead of running beside the first.
TEST_F(DesktopWindowTest, AnUnusableRuntimeFolderStillAllowsOneProgramPerDataFolder) {
  const fs::path shared_tmp = tmp_.path() / "shared-tmp";
  const fs::path planted = shared_tmp / ("brelm-agent-" + std::to_string(::geteuid()));
  fs::create_directories(planted);
  fs::permissions(shared_tmp, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
  // As root, made by another user indeed.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  auto environment = env();
  environment.erase("XDG_RUNTIME_DIR");
  environment["TMPDIR"] = shared_tmp.string();

  auto app = start("first", {}, environment);
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载"); })) << brelm::test::read_file(app->log());
  EXPECT_FALSE(logged(*app, "单实例检查不可用")) << brelm::test::read_file(app->log());
  auto second = start("second", {}, environment);
  auto second_status = second->wait(kReady);
  ASSERT_TRUE(second_status) << "the second start runs beside the first:\n" << brelm::test::read_file(second->log());
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0) << brelm::test::read_file(second->log());
  EXPECT_TRUE(logged(*second, "已有实例在运行")) << brelm::test::read_file(second->log());
  EXPECT_TRUE(ready([&] { return logged(*app, "另一个实例请求显示主窗口"); }));
  // Nothing was put into the folder another user holds.
  EXPECT_TRUE(fs::is_empty(planted));
  app->signal(SIGTERM);
  ASSERT_TRUE(app->wait(kReady));
}

// A start that finds the data folder's lock held by a program it cannot reach (here: the lock held
// by a process with no socket at all) says that it waits for that program to end, touching nothing
// meanwhile: no store written, no service started, no window. Once the lock is free it runs as
// the program. (A holder that neither answers nor ends within the wait: the single-instance tests.)
TEST_F(DesktopWindowTest, AStartWaitsTouchingNothingForALockHolderItCannotReach) {
  const fs::path data = tmp_.path() / "data" / "com.brelm.agent-desktop-client";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  const int lock = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto second = start("second");
  ASSERT_TRUE(ready([&] { return logged(*second, "等待它结束"); })) << brelm::test::read_file(second->log());
  std::string log = brelm::test::read_file(second->log());
  EXPECT_NE(log.find("另一个 Brelm Agent 仍在使用数据目录"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Window]"), std::string::npos) << log;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{});
  EXPECT_FALSE(brelm::test::process_ended(second->pid()));

  ::close(lock);
  ASSERT_TRUE(ready([&] { return logged(*second, "[Window] 页面已加载") || brelm::test::process_ended(second->pid()); }));
  log = brelm::test::read_file(second->log());
  EXPECT_NE(log.find("[Setup] 先前的实例已结束，本次启动接替运行"), std::string::npos) << log;
  EXPECT_TRUE(ready([&] { return brelm::test::x_window_state(xvfb_.display(), kTitle).viewable; }));
  second->signal(SIGTERM);
  const auto status = second->wait(kReady);
  ASSERT_TRUE(status) << brelm::test::read_file(second->log());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brelm::test::read_file(second->log());
}

}  // namespace

namespace {

// What any of the user's processes may leave in the data folder under the old lock file's name
// never switches the lock off, and is left as it is: the lock is the folder itself, and a second
// start on the same data folder hands over instead of running beside the first.
TEST_F(DesktopWindowTest, APlantedLockFileNeverSwitchesTheLockOff) {
  const fs::path data = tmp_.path() / "data" / "com.brelm.agent-desktop-client";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::function<bool(const fs::path&)> still_there;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       [](const fs::path& lock) { return fs::is_fifo(fs::symlink_status(lock)); }},
      {"link", [this](const fs::path& lock) { fs::create_symlink(tmp_.path() / "elsewhere", lock); },
       [](const fs::path& lock) { return fs::is_symlink(fs::symlink_status(lock)); }},
      {"folder", [](const fs::path& lock) { fs::create_directory(lock); },
       [](const fs::path& lock) { return fs::is_directory(fs::symlink_status(lock)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    c.plant(data / "instance.lock");
    auto app = start(std::string("first-") + c.what);
    ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载"); })) << brelm::test::read_file(app->log());
    auto second = start(std::string("second-") + c.what);
    auto second_status = second->wait(kReady);
    ASSERT_TRUE(second_status) << "the second start runs beside the first:\n" << brelm::test::read_file(second->log());
    EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0)
        << brelm::test::read_file(second->log());
    EXPECT_TRUE(logged(*second, "已有实例在运行")) << brelm::test::read_file(second->log());
    EXPECT_TRUE(c.still_there(data / "instance.lock"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
    app->signal(SIGTERM);
    ASSERT_TRUE(app->wait(kReady));
  }
}

// While the first program runs as an ordinary user, what may be done to the files of its data
// folder (a hard link from the user's file at the old lock file's name, a chmod 000 on it, on the
// address file) never lets a later start run beside it: each hands over. A folder found at the
// address file's name is moved aside at the first start, so that a start from another runtime
// folder still finds the first.
TEST_F(DesktopWindowTest, ALaterStartAlwaysHandsOverWhateverIsDoneInTheDataFolder) {
  const fs::path data = tmp_.path() / "data" / "com.brelm.agent-desktop-client";
  const fs::path other_runtime = tmp_.path() / "runtime-2";
  for (const auto& dir : {data, other_runtime}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::create_directories(data / "instance.address" / "inside");
  std::ofstream(tmp_.path() / "notes.txt") << "the user's notes\n";
  ASSERT_NO_FATAL_FAILURE(give_folders_to_nobody());
  auto app = start_as_user("first");
  ASSERT_TRUE(ready([&] { return logged(*app, "[Window] 页面已加载"); })) << brelm::test::read_file(app->log());
  EXPECT_TRUE(logged(*app, "instance.address 是文件夹，已移到")) << brelm::test::read_file(app->log());
  int asked = 0;
  const auto hands_over = [&](const std::string& name, const std::map<std::string, std::string>& environment) {
    auto second = start_as_user(name, environment);
    auto status = second->wait(kReady);
    ASSERT_TRUE(status) << "the later start runs beside the first:\n" << brelm::test::read_file(second->log());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brelm::test::read_file(second->log());
    EXPECT_TRUE(logged(*second, "已有实例在运行")) << brelm::test::read_file(second->log());
    ++asked;
    EXPECT_TRUE(ready([&] {
      const std::string log = brelm::test::read_file(app->log());
      std::size_t n = 0;
      for (auto at = log.find("另一个实例请求显示主窗口"); at != std::string::npos; at = log.find("另一个实例请求显示主窗口", at + 1)) ++n;
      return n == static_cast<std::size_t>(asked);
    })) << brelm::test::read_file(app->log());
  };
  ASSERT_NO_FATAL_FAILURE(hands_over("from-another-runtime", env("unix:path=/nonexistent", other_runtime)));
  // Done as the user would: the test's own files are nobody's, root only plants them.
  fs::create_hard_link(tmp_.path() / "notes.txt", data / "instance.lock");
  ASSERT_NO_FATAL_FAILURE(hands_over("hard-link", env()));
  fs::permissions(data / "instance.lock", fs::perms::none, fs::perm_options::replace);
  fs::permissions(data / "instance.address", fs::perms::none, fs::perm_options::replace);
  ASSERT_NO_FATAL_FAILURE(hands_over("mode-000", env()));
  EXPECT_EQ(brelm::test::read_file(tmp_.path() / "notes.txt"), "the user's notes\n");
  app->signal(SIGTERM);
  ASSERT_TRUE(app->wait(kReady));
}

// A later start whose data folder is held, and whose address file names another user's program
// that answers "ok" to anything, says it cannot reach the running program and ends with 1: it never
// reports a hand-over that did not happen. Root plays the other user; the start runs as nobody.
TEST_F(DesktopWindowTest, AnotherUsersSocketIsNeverTakenForTheRunningProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  const fs::path data = tmp_.path() / "data" / "com.brelm.agent-desktop-client";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path theirs = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-theirs");
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0755), fs::perm_options::replace);
  const fs::path socket_path = theirs / "instance.sock";
  brelm::test::ForeignOkListener listener(socket_path);
  ASSERT_TRUE(listener.listening());
  std::ofstream(data / "instance.address") << socket_path.string();
  ASSERT_NO_FATAL_FAILURE(give_folders_to_nobody());
  const int lock = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto second = start_as_user("second");
  auto status = second->wait(kReady);
  ::close(lock);
  listener.stop();
  fs::remove_all(theirs);
  ASSERT_TRUE(status) << brelm::test::read_file(second->log());
  const std::string log = brelm::test::read_file(second->log());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << log;
  EXPECT_NE(log.find("但无法联系它"), std::string::npos) << log;
  EXPECT_NE(log.find("属于另一个用户的程序"), std::string::npos) << log;
  EXPECT_EQ(log.find("已有实例在运行"), std::string::npos) << log;
  EXPECT_EQ(listener.heard(), 0);
}

// Run by root for another user's home (as `sudo brelm-agent` or `sudo -E brelm-agent` does), the
// program writes nothing there, not even a log folder: one line says not to use sudo and how to
// run it instead, and the start ends with 1. No advice gives anything to root.
TEST_F(DesktopWindowTest, RunByRootForAnotherUsersHomeWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the case is root's";
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> set_up;
  };
  const auto nobodys = [](const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(dir.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  };
  const std::vector<Case> cases = {
      // sudo keeps the caller's uid in SUDO_UID; the home is root's own here, and still untouched.
      {"SUDO_UID", [](auto& e) { e["SUDO_UID"] = "65534"; }},
      {"home of another user's", [&](auto& e) { nobodys(e["HOME"]); }},
      {"data folder of another user's", [&](auto& e) { nobodys(fs::path(e["XDG_DATA_HOME"]) / "com.brelm.agent-desktop-client"); }},
      // sudo -E: the user's runtime folder.
      {"runtime folder of another user's", [&](auto& e) { nobodys(e["XDG_RUNTIME_DIR"]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const brelm::test::TempDir home;
    auto environment = env();
    for (const auto& [name, sub] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", "home"}, {"XDG_CONFIG_HOME", "home/config"}, {"XDG_DATA_HOME", "home/data"},
             {"XDG_CACHE_HOME", "home/cache"}, {"XDG_STATE_HOME", "home/state"}, {"XDG_RUNTIME_DIR", "run"}}) {
      environment[name] = (home.path() / sub).string();
    }
    fs::create_directories(home.path() / "home");
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    c.set_up(environment);
    const auto tree = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(home.path())) names.push_back(e.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = tree();
    auto app = start(std::string("sudo-") + c.what, {}, environment);
    auto status = app->wait(kReady);
    ASSERT_TRUE(status) << "the start runs:\n" << brelm::test::read_file(app->log());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << brelm::test::read_file(app->log());
    const std::string log = brelm::test::read_file(app->log());
    EXPECT_NE(log.find("请不要用 sudo 运行本程序"), std::string::npos) << log;
    EXPECT_NE(log.find("请以你自己的用户身份直接运行: brelm-agent"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find("chown"), std::string::npos) << log;
    EXPECT_EQ(tree(), before);
  }
}

}  // namespace
