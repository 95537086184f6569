// The real program, driven through its page, against input meant to break it: answers of the
// remote service that are not UTF-8, page messages nested without end, a web process that dies,
// and a restart that must hand the same environment to the new program.
#include "support/driven_program.hpp"
#include "support/registration_standin.hpp"

#include <desktop_client/shell/log_files.hpp>

#include "../support/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Robustness = brelm::test::DrivenProgramTest;
using brelm::test::RegistrationStandIn;

// An HTTP peer on 127.0.0.1 that answers every request with `answer`, byte for byte.
class RawHttpPeer {
 public:
  explicit RawHttpPeer(std::string answer) : answer_(std::move(answer)) {
    const brelm::test::LoopbackSocket s = brelm::test::listen_loopback();
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request up to its end (headers, then the body its length names).
      std::string in;
      char buf[4096];
      for (;;) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          if (auto at = in.find("Content-Length:"); at != std::string::npos && at < head_end) {
            length = std::stoul(in.substr(at + 15));
          }
          if (in.size() >= head_end + 4 + length) break;
        }
        pollfd r{c, POLLIN, 0};
        if (::poll(&r, 1, 10'000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The program the driver started (the driver's one child).
int program_pid(const brelm::test::Child& driver) {
  const auto children = brelm::test::children_of(driver.pid());
  return children.empty() ? -1 : children.front();
}

std::map<std::string, std::string> environment_of(int pid) {
  std::map<std::string, std::string> out;
  const std::string text = brelm::test::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    const auto eq = entry.find('=');
    out[eq == std::string::npos ? entry : entry.substr(0, eq)] =
        eq == std::string::npos ? std::string("<no '='>") : entry.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The page's command channel still answers.
const char* kPing = "window.brelm.invoke('ping', {n: 7}).then((r) => done(r.n), (e) => done('error: ' + e.message));";

// A reason phrase that is not UTF-8 reaches the page as text with replacement characters; the
// program neither dies nor stops answering.
TEST_F(Robustness, AReasonPhraseThatIsNotUtf8IsDecodedLeniently) {
  const std::string body = "{\"code\":\"\xff\",\"x\":1}";
  RawHttpPeer service("HTTP/1.1 200 \xff\xfe\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  const json answer = run("window.brelm.invoke('plugin:cloud|api_request', {baseUrl: '" + service.base_url() +
                          "', path: '/api/sandbox/config/reg', body: '{}'})"
                          ".then((r) => done(r), (e) => done({error: e.message}));");
  EXPECT_EQ(service.requests(), 1);
  EXPECT_EQ(answer["status"], 200) << answer << program_log();
  EXPECT_EQ(answer["statusText"], "\xEF\xBF\xBD\xEF\xBF\xBD") << answer;
  EXPECT_EQ(answer["body"], "{\"code\":\"\xEF\xBF\xBD\",\"x\":1}") << answer;
  EXPECT_EQ(run(kPing), 7) << program_log();
}

// Messages nested far deeper than any real call are refused in words, at once, and the window
// goes on answering; nothing of them reaches the store.
TEST_F(Robustness, DeeplyNestedMessagesAreRefusedInWords) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  struct Case {
    const char* name;
    std::string script;
  };
  const std::string post =
      "const deep = (n) => '['.repeat(n) + ']'.repeat(n);"
      "window.webkit.messageHandlers.brelm.postMessage(";
  const std::string answer = ").then(() => done('answered'), (e) => done(e.message));";
  const std::vector<Case> cases = {
      {"command arguments 1,000,000 deep",
       post + "'{\"cmd\":\"ping\",\"args\":{\"a\":' + deep(1000000) + '}}'" + answer},
      {"store value 100,000 deep",
       post + "'{\"cmd\":\"plugin:store|set\",\"args\":{\"path\":\"brelm_store.bin\",\"key\":\"deep\",\"value\":' + "
              "deep(100000) + '}}'" + answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.script), "malformed call: nested deeper than 256 levels") << program_log();
    EXPECT_EQ(run(kPing), 7) << program_log();
  }
  EXPECT_EQ(store_entries({"deep"})["deep"], nullptr);
  EXPECT_FALSE(read_store().contains("deep"));
}

// The web process of the page, among the program's children; -1 when there is none.
int web_process_of(int program) {
  for (int pid : brelm::test::children_of(program)) {
    if (brelm::test::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) return pid;
  }
  return -1;
}

// The web process dies (as it did in a software GL stack): the page is loaded again in a new one.
// (The driver's session ends with the old process, so the program's log tells what happened.)
TEST_F(Robustness, APageWhoseWebProcessDiedIsLoadedAgain) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  const int web_process = web_process_of(program);
  ASSERT_GT(web_process, 0) << "no web process among the program's children";
  const std::string loaded = "[Window] 页面已加载: brelm://app/index.html";
  const auto loads = occurrences(program_log(), loaded);
  ::kill(web_process, SIGKILL);

  EXPECT_TRUE(wait_until([&] { return program_log().find("[Window] 网页进程已终止 (crashed)") != std::string::npos; }))
      << program_log();
  EXPECT_TRUE(wait_until([&] {
    const std::string log = program_log();
    return occurrences(log, loaded) > loads && log.rfind(loaded) > log.find("[Window] 网页进程已终止");
  })) << program_log();
  EXPECT_TRUE(wait_until([&] {
    const int now = web_process_of(program);
    return now > 0 && now != web_process;
  })) << "no new web process";
  EXPECT_FALSE(brelm::test::process_ended(program));
}

// The web process dies while the services run: the page loaded again finds them as they are. The
// start-up reconnection (re-register, then restart or stop every service) belongs to the
// program's start, not to each load of its page.
TEST_F(Robustness, APageLoadedAgainLeavesTheRunningServicesAlone) {
  brelm::test::RegistrationStandIn service;
  const int relay_port = brelm::test::free_tcp_port();
  json store = signed_in(completed_store(), service.base_url(), relay_port);
  service.answer_success(RegistrationStandIn::registration_data("key-1", 7, "Alice", "127.0.0.1", relay_port));
  ASSERT_NO_FATAL_FAILURE(start_program(store));
  wait_testid("main-window");
  // The program's start re-registers and restarts the services.
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
  ASSERT_EQ(service.requests().size(), 1u);
  const std::string badge = wait_testid("badge");
  ASSERT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "running"; })) << program_log();
  std::map<std::string, int> pids;
  for (const char* role : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
    pids[role] = standin_record(role).value("pid", -1);
    ASSERT_GT(pids[role], 0) << role;
  }
  // From now on the service refuses: a second reconnection would stop every service.
  service.answer_code("9999", "refused");

  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  const int web_process = web_process_of(program);
  ASSERT_GT(web_process, 0) << "no web process among the program's children";
  ::kill(web_process, SIGKILL);
  // The page loaded again asks whether it is the program's start, and is told it is not.
  ASSERT_TRUE(wait_until([&] {
    const std::string log = program_log();
    const auto died = log.find("[Window] 网页进程已终止");
    return died != std::string::npos &&
           log.find("[App] 页面已重新加载，不再执行程序启动时的步骤，服务保持原状", died) != std::string::npos;
  })) << program_log();

  EXPECT_EQ(service.requests().size(), 1u);
  for (const auto& [role, pid] : pids) {
    EXPECT_FALSE(brelm::test::process_ended(pid)) << role;
    EXPECT_EQ(standin_record(role).value("pid", -1), pid) << role;  // not restarted either
  }
  const auto [status, body] = brelm::test::http_request(
      "GET", "http://127.0.0.1:" + std::to_string(store["setup.agent_port"].get<int>()) + "/health", "");
  EXPECT_EQ(status, 200) << body;
}

// A restart asked for by the page runs the program again with this one's environment: the same
// folders (so the same settings), every entry a proper NAME=value.
TEST_F(Robustness, ARestartFromThePageKeepsTheEnvironment) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  const auto before = environment_of(program);
  ASSERT_FALSE(before.empty());

  run_to_the_end("done('sent'); window.brelm.process.restart().catch(() => {});");
  ASSERT_TRUE(wait_until([&] { return program_log().find("[Process] 正在重启") != std::string::npos; }))
      << program_log();
  // The same process, a new program: its page loads again.
  ASSERT_TRUE(wait_until([&] {
    return occurrences(program_log(), "[Window] 页面已加载: brelm://app/index.html") >= 2;
  })) << program_log();
  const auto after = environment_of(program);
  for (const auto& [name, value] : after) {
    EXPECT_NE(value, "<no '='>") << name;
    EXPECT_FALSE(name.empty());
  }
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "DISPLAY", "BRELM_APP_DATA_DIR"}) {
    ASSERT_TRUE(before.contains(name)) << name;
    EXPECT_EQ(after.contains(name) ? after.at(name) : std::string("<missing>"), before.at(name)) << name;
  }
  // Every variable the program started with is handed on (the search path is the program's own).
  for (const auto& [name, value] : before) {
    if (name == "PATH") continue;
    EXPECT_TRUE(after.contains(name)) << name;
  }
  EXPECT_EQ(read_store()["setup.completed"], true);
}

}  // namespace

namespace {

// Large page messages are read off the window's thread: a light call sent after an 8 MB one is
// answered first, and the store's calls still run in the order the page sent them.
TEST_F(Robustness, LargeMessagesDoNotHoldUpLightCallsNorReorderTheStore) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  // Each script is given minutes: on a loaded machine moving 8 MB through the page and WebKit
  // takes far longer than WebDriver's 30 s default, and the script's time is not what is tested
  // here (the order is).
  const json order = run(
      "const order = [];"
      "const big = window.brelm.invoke('system_greet', {name: 'x'.repeat(8 * 1024 * 1024)})"
      "  .then((r) => order.push('greet ' + r.length), (e) => order.push('greet failed: ' + e.message));"
      "const light = window.brelm.invoke('ping', {n: 7}).then((r) => order.push('ping ' + r.n));"
      "Promise.all([big, light]).then(() => done(order));",
      5min);
  // The greeting names a short part of the 8 MB name (64 characters and the name's size), never
  // all of it: "Hello, " 7 + 64 + "…（共 8388608 字节）" 15 + "! You've been greeted from C++!" 31.
  const std::string greeting = "greet 117";
  EXPECT_EQ(order, json::array({"ping 7", greeting})) << program_log();

  // A large set followed at once by a small get and a small set of the same key: each sees the
  // one before it.
  const json seen = run(
      "const store = await window.brelm.store.load('brelm_store.bin');"
      "const set = store.set('big', 'y'.repeat(8 * 1024 * 1024));"
      "const got = store.get('big');"
      "const small = store.set('big', 'small');"
      "const last = store.get('big');"
      "Promise.all([set, got, small, last]).then(([, g, , l]) => done([g.length, l]), (e) => done(e.message));",
      5min);
  EXPECT_EQ(seen, json::array({8 * 1024 * 1024, "small"})) << program_log();
}

// Large answers the page takes side by side: forty reads of a 256 KiB value at once, answered
// while the page's thread is busy (all forty wait to be taken at the same time), each get the whole
// value; none is dropped for a later one while the page has still to take its pieces.
TEST_F(Robustness, FortyLargeReadsAtOnceAllGetTheirWholeAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  const json results = run(
      "const store = await window.brelm.store.load('brelm_store.bin');"
      "const big = 'z'.repeat(256 * 1024);"
      "await store.set('big', big);"
      "const reads = [];"
      "for (let i = 0; i < 40; i += 1) reads.push(store.get('big').then((v) => v === big ? 'whole' : 'other '"
      "  + (v && v.length), (e) => 'failed: ' + e.message));"
      // Once the calls are on their way, the page is busy for a while, as under a long layout or
      // garbage collection: the answers come meanwhile.
      "await new Promise((resolve) => setTimeout(resolve, 0));"
      "const until = performance.now() + 3000; while (performance.now() < until) {}"
      "done(await Promise.all(reads));",
      5min);
  ASSERT_TRUE(results.is_array()) << results << program_log();
  EXPECT_EQ(results, json(std::vector<std::string>(40, "whole"))) << program_log();
}

// A script that posts pieces of a message and never its last one leaves nothing held for long:
// once no piece came for the idle time the program lets the message go (and says so), so a last
// piece sent after that finds the message's start gone; the channel goes on answering.
// The eight pieces leave the page together, without a round trip between them: a busy machine
// must not stretch the gap between two of them past the idle time (the message would then be
// dropped half-way and its rest read as a new one with a piece missing).
TEST_F(Robustness, AnUnfinishedMessageFromThePageIsDroppedWhenNoPiecesCome) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  const json sent = run(
      "const channel = window.webkit.messageHandlers.brelm;"
      "const part = 'x'.repeat(1024 * 1024);"
      "const pieces = [];"
      "for (let i = 0; i < 8; i += 1) pieces.push(channel.postMessage({piece: 'left', index: i, part, last: false}));"
      "await Promise.all(pieces);"
      "done('sent');",
      5min);
  ASSERT_EQ(sent, "sent") << program_log();
  const std::string dropped = "[Window] 页面有 1 条分段消息超过 30 秒未收到新的分段，已丢弃";
  // The idle time, then the next sweep (every 5 s): well within the wait.
  EXPECT_TRUE(wait_until([&] { return program_log().find(dropped) != std::string::npos; }, 5min)) << program_log();
  const json last = run(
      "window.webkit.messageHandlers.brelm.postMessage({piece: 'left', index: 8, part: '}', last: true})"
      "  .then((r) => done('answered: ' + r), (e) => done('refused: ' + e.message));");
  EXPECT_EQ(last, "refused: message pieces missing: piece 8 came where 0 was due") << program_log();
  EXPECT_EQ(run(kPing), 7) << program_log();
}

// FIFOs named like stores (any program of the user's, an npm install script among them, can put
// one into the data folder): the store the page opens at its start and one it loads later are set
// aside at once with the notice, every store call goes on answering, and SIGTERM still ends the
// program in order.
TEST_F(Robustness, StoresThatAreFifosAreSetAsideAndNeverHoldTheProgram) {
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::mkfifo(store_file().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data_dir() / "x.json").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string notice = wait_testid("store-notice");
  EXPECT_NE(text_of(notice).find(store_file().string() + ".unreadable-"), std::string::npos) << page_text();
  EXPECT_TRUE(wait_until([&] { return eval("document.querySelector('[data-testid=app-view]')?.dataset.view") == "wizard"; }))
      << page_text();

  const json loaded = run(
      "const answer = await window.brelm.invoke('plugin:store|load', {path: 'x.json', autoSave: true});"
      "const store = await window.brelm.store.load('x.json');"
      "await store.set('k', 'v');"
      "done({answer, value: await store.get('k')});");
  ASSERT_TRUE(loaded.is_object()) << loaded << program_log();
  EXPECT_NE(loaded["answer"].value("notice", "").find((data_dir() / "x.json").string() + ".unreadable-"), std::string::npos)
      << loaded;
  EXPECT_EQ(loaded["value"], "v") << loaded;
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "x.json"));
  EXPECT_EQ(run("window.brelm.invoke('plugin:store|get', {path: 'brelm_store.bin', key: 'none'}).then(done, (e) => done(e.message));"),
            nullptr);

  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  ::kill(program, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_ended(program); })) << program_log();
  EXPECT_NE(program_log().find("[Exit] 所有服务已停止"), std::string::npos) << program_log();
}

// A FIFO in place of the autostart entry (any of the user's processes can leave one): the start
// builds the tray menu on the window's thread and reads the entry there; it answers at once as
// "not enabled", in a log line, the page's start-at-login calls answer, turning it on replaces the
// FIFO with the entry, and SIGTERM ends the program in order.
TEST_F(Robustness, AFifoAutostartEntryHoldsNeitherTheStartNorTheEnd) {
  const fs::path entry = tmp_.path() / "config" / "autostart" / "brelm-agent.desktop";
  fs::create_directories(entry.parent_path());
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_program());
  wait_testid("app-view");
  EXPECT_TRUE(wait_until([&] {
    return program_log().find("[AutoLaunch] 自启动项不可用，视为未启用: " + entry.string()) != std::string::npos;
  })) << program_log();
  EXPECT_EQ(run("window.brelm.invoke('autolaunch_get', {}).then(done, (e) => done('error: ' + e.message));"), false)
      << program_log();
  EXPECT_EQ(run("window.brelm.invoke('autolaunch_set', {enabled: true}).then(done, (e) => done('error: ' + e.message));"),
            nullptr)
      << program_log();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
  EXPECT_EQ(run("window.brelm.invoke('autolaunch_get', {}).then(done, (e) => done('error: ' + e.message));"), true);

  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  ::kill(program, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_ended(program); }, 60s)) << program_log();
  EXPECT_NE(program_log().find("[Exit] 所有服务已停止"), std::string::npos) << program_log();
}

// A FIFO in place of a switch file of the consent store: the permission commands (more at once
// than the command pool has threads) and the monitor read it; each answers at once, a task command
// after them answers too, and SIGTERM ends the program in order, well within the stop's bounds.
TEST_F(Robustness, AFifoConsentFileHoldsNeitherTheCommandsNorTheEnd) {
  const fs::path store = tmp_.path() / "config" / "com.brelm.agent-desktop-client" / "consent-store";
  fs::create_directories(store);
  ASSERT_EQ(::mkfifo((store / "microphone").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_program());
  wait_testid("app-view");
  const json answers = run(
      "await window.brelm.invoke('permission_monitor_start', {}).catch(() => {});"
      "const calls = [];"
      "for (let i = 0; i < 8; i++) {"
      "  calls.push(window.brelm.invoke('permission_check', {permission: 'Microphone'}).then((r) => r.status, (e) => 'error: ' + e.message));"
      "  calls.push(window.brelm.invoke('permission_request', {permission: 'Microphone', interactive: false}).then(() => 'answered', (e) => 'answered: ' + e.message));"
      "}"
      "calls.push(window.brelm.invoke('permission_list', {}).then(() => 'listed', (e) => 'error: ' + e.message));"
      "done(await Promise.all(calls));");
  ASSERT_TRUE(answers.is_array()) << answers << program_log();
  for (std::size_t i = 0; i < 16; i += 2) {
    EXPECT_TRUE(answers[i].is_string() && answers[i] != "Authorized" && !answers[i].get<std::string>().starts_with("error"))
        << answers;
  }
  EXPECT_EQ(answers.back(), "listed") << answers;
  EXPECT_EQ(run(kPing), 7) << program_log();
  EXPECT_NE(program_log().find("[Permission] 授权记录不可用，视为未授权: " + (store / "microphone").string()), std::string::npos)
      << program_log();

  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  const auto sent = std::chrono::steady_clock::now();
  ::kill(program, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_ended(program); }, 60s)) << program_log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s);
  EXPECT_NE(program_log().find("[Exit] 所有服务已停止"), std::string::npos) << program_log();
}

// FIFOs in the log folder (any of the user's processes can leave one): one in place of the day's
// file holds neither the start nor the end, and one named like a log, newer than any, holds no
// call of read_logs: many at once are answered from the newest regular file, later task commands
// still answer, and SIGTERM still ends the program in order.
TEST_F(Robustness, FifosInTheLogFolderHoldNeitherTheStartNorTheCallsNorTheEnd) {
  const fs::path logs = tmp_.path() / "state" / "brelm-agent" / "logs";
  fs::create_directories(logs);
  const auto now = std::chrono::system_clock::now();
  for (auto day : {now, now + std::chrono::hours(1)}) {  // the start may cross midnight UTC
    const fs::path file = logs / brelm::desktop_client::shell::log_file_name("brelm-agent", day);
    if (!fs::exists(fs::symlink_status(file))) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(start_program());
  wait_testid("app-view");
  const fs::path planted = logs / brelm::desktop_client::shell::log_file_name("brelm-agent", now);
  EXPECT_TRUE(wait_until([&] { return fs::is_regular_file(fs::symlink_status(planted)); }));

  const fs::path newest = logs / "zz.log";
  ASSERT_EQ(::mkfifo(newest.c_str(), 0600), 0);
  fs::last_write_time(newest, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const json answers = run(
      "const calls = [];"
      "for (let i = 0; i < 8; i++) calls.push(window.brelm.invoke('read_logs', {count: 5}).then((r) => r.length, (e) => 'error: ' + e.message));"
      "done(await Promise.all(calls));");
  ASSERT_TRUE(answers.is_array()) << answers << program_log();
  for (const auto& a : answers) EXPECT_TRUE(a.is_number() && a.get<int>() > 0) << answers;
  EXPECT_TRUE(run("window.brelm.invoke('read_logs', {count: 1}).then((r) => done(r.length), (e) => done(e.message));").is_number());

  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  ::kill(program, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_ended(program); })) << program_log();
  EXPECT_NE(program_log().find("[Exit] 所有服务已停止"), std::string::npos) << program_log();
  EXPECT_TRUE(fs::exists(fs::symlink_status(newest)));  // nothing of the page's read moves a file
}

// A 60 MB store set and the 60 MB answer of its get travel in pieces: a light call made while
// either is on its way is answered about as fast as with nothing large in flight.
// What is measured is the program's part of each light call: its time less the time the page's
// own thread was busy meanwhile (its own JSON work on 60 MB, garbage collection), which a timer
// ticking in the page shows as gaps and which no program can shorten. The bound is ten times the
// same light call's median on this machine, now, with nothing in flight, and never below 750 ms
// (in a sanitizer build four times that), or an eighth of the large message's whole journey when
// that is longer: a loaded machine slows all of them alike, while a window that receives or
// converts 60 MB at once holds a light call for seconds, most of the journey.
TEST_F(Robustness, ALightCallAnswersAtOnceDuringA60MegabyteSetAndGet) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  const json timing = run(
      "const busy = []; let tick = performance.now(); let ticking = true;"
      "const beat = () => { const now = performance.now(); if (now - tick > 30) busy.push([tick, now]);"
      "  tick = now; if (ticking) setTimeout(beat, 10); };"
      "setTimeout(beat, 10);"
      "const ping = async () => { const start = performance.now(); await window.brelm.invoke('ping', {n: 1});"
      "  return [start, performance.now()]; };"
      // Pings one after the other while `settled()` is false; only those sent before it count.
      "const pingWhile = async (settled) => { const out = [];"
      "  while (!settled()) { const sent = !settled(); const p = await ping(); if (sent) out.push(p); } return out; };"
      "const quiet = []; for (let i = 0; i < 21; i += 1) quiet.push(await ping());"
      "const store = await window.brelm.store.load('brelm_store.bin');"
      "const big = 'y'.repeat(60 * 1024 * 1024);"
      "let setDone = false; const setStart = performance.now(); let setTook = 0;"
      "const set = store.set('big', big).then(() => 'set', (e) => 'set failed: ' + e.message)"
      "  .finally(() => { setDone = true; setTook = performance.now() - setStart; });"
      "const duringSet = await pingWhile(() => setDone);"
      "let getDone = false; const getStart = performance.now(); let getTook = 0;"
      "const got = store.get('big').then((v) => v === big ? 'got' : 'got ' + (v && v.length),"
      "  (e) => 'get failed: ' + e.message).finally(() => { getDone = true; getTook = performance.now() - getStart; });"
      "const duringGet = await pingWhile(() => getDone);"
      "const results = {set: await set, got: await got};"
      "await new Promise((resolve) => setTimeout(resolve, 100)); ticking = false;"
      "const own = ([start, end]) => { let page = 0;"
      "  for (const [a, b] of busy) page += Math.max(0, Math.min(b, end) - Math.max(a, start));"
      "  return Math.round(end - start - page); };"
      "done({...results, quiet: quiet.map(own), duringSet: duringSet.map(own), duringGet: duringGet.map(own),"
      "  setTook: Math.round(setTook), getTook: Math.round(getTook),"
      "  rawSet: Math.round(Math.max(...duringSet.map(([a, b]) => b - a))),"
      "  rawGet: Math.round(Math.max(...duringGet.map(([a, b]) => b - a)))});",
      10min);
  ASSERT_TRUE(timing.is_object()) << timing << program_log();
  EXPECT_EQ(timing["set"], "set") << program_log();
  EXPECT_EQ(timing["got"], "got") << program_log();
  std::vector<double> quiet = timing["quiet"].get<std::vector<double>>();
  std::ranges::sort(quiet);
  const double median = quiet[quiet.size() / 2];
  // Under the sanitizers every allocation of the program's process (WebKit's garbage collection of
  // the pieces included) goes through the sanitizer's allocator: the same bound, four times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kBuildSlowdown = 4;
#else
  constexpr double kBuildSlowdown = 1;
#endif
  for (const char* phase : {"duringSet", "duringGet"}) {
    SCOPED_TRACE(phase);
    const bool set_phase = phase == std::string("duringSet");
    const double journey = timing[set_phase ? "setTook" : "getTook"].get<double>();
    const double bound = std::max(std::max(750.0, 10 * median) * kBuildSlowdown, journey / 8);
    auto during = timing[phase].get<std::vector<double>>();
    // Light calls did go out while the large message was on its way.
    ASSERT_FALSE(during.empty());
    std::ranges::sort(during);
    std::cout << phase << ": " << during.size() << " light calls, the slowest " << during.back()
              << " ms of the program's (the slowest in all " << timing[set_phase ? "rawSet" : "rawGet"]
              << " ms) in a journey of " << journey << " ms; with nothing in flight " << median << " ms" << std::endl;
    EXPECT_LE(during.back(), bound) << "with nothing in flight: " << median << " ms";
  }
}

// What the program holds open without close-on-exec (0-2 aside): how many descriptors lead to each
// file, pipe or socket.
std::map<std::string, int> inheritable_descriptors(int pid) {
  std::map<std::string, int> out;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string fd = it->path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    const std::string info = brelm::test::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    const auto flags = info.find("flags:");
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (flags == std::string::npos || link_ec) continue;  // closed meanwhile
    if ((std::stoul(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC) == 0) ++out[target.string()];
  }
  return out;
}

std::string describe(const std::map<std::string, int>& descriptors) {
  std::string out;
  for (const auto& [target, n] : descriptors) out += "  " + std::to_string(n) + " x " + target + "\n";
  return out;
}

// A restart hands on no descriptor (the libraries open some without close-on-exec: the web
// engine its /proc and cgroup files, others /dev/urandom): once its page has loaded again, the
// restarted program leads to nothing more often than the first one did.
TEST_F(Robustness, ARestartHandsOnNoDescriptors) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  const int program = program_pid(*driver_);
  ASSERT_GT(program, 0);
  ASSERT_EQ(run(kPing), 7) << program_log();
  const auto before = inheritable_descriptors(program);

  run_to_the_end("done('sent'); window.brelm.process.restart().catch(() => {});");
  const std::string loaded = "[Window] 页面已加载: brelm://app/index.html";
  ASSERT_TRUE(wait_until([&] { return occurrences(program_log(), loaded) >= 2; })) << program_log();
  ASSERT_FALSE(brelm::test::process_ended(program));
  // A handed-on descriptor stays for good beside the restarted program's own.
  std::map<std::string, int> after;
  EXPECT_TRUE(wait_until([&] {
    after = inheritable_descriptors(program);
    return std::ranges::all_of(after, [&](const auto& entry) {
      const auto was = before.find(entry.first);
      return entry.second <= std::max(1, was == before.end() ? 0 : was->second);
    });
  })) << "before the restart:\n" << describe(before) << "after it:\n" << describe(after);
}

}  // namespace
