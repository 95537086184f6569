#include "driven_program.hpp"

#include "../../support/eventually.hpp"

#include <brelm_agent_core/services/process_helpers.hpp>
#include <platform/base64.hpp>
#include <platform/environment.hpp>


#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>

#include <unistd.h>

namespace brelm::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
constexpr const char* kIdentifier = "com.brelm.agent-desktop-client";
// The W3C WebDriver key under which an element reference travels in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// kReady in whole seconds plus a minute, so that the driver's own answer comes before the request
// gives up.
const auto kHttpLimit = std::chrono::duration_cast<std::chrono::seconds>(kReady) + std::chrono::minutes(1);

// XPath 1.0 literals have no escape, so the text goes in single quotes unless it holds one, and
// then in double quotes. For example, it's becomes "it's".
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  return "\"" + text + "\"";
}

}  // namespace

// Status 0 is http_request's no-answer value. Otherwise only a JSON object whose value is an
// object is examined, and non-JSON gives nullopt. For example, {"value":{"error":"invalid session
// id","message":"x"}} gives "invalid session id: x".
std::optional<std::string> lost_session_reason(long status, const std::string& body) {
  if (status == 0) return "WebDriver did not answer (it ended, or the request timed out)";
  const json answer = json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer.contains("value") || !answer["value"].is_object()) return std::nullopt;
  const json& value = answer["value"];
  // A script's own answer may hold these keys too, as anything (a detection answers "error": null).
  const auto text_at = [&value](const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string error = text_at("error");
  const std::string message = text_at("message");
  if (error == "invalid session id" || message.find("session deleted") != std::string::npos ||
      message.find("session not found") != std::string::npos) {
    return error + ": " + message;
  }
  return std::nullopt;
}

// Once a loss is recorded, every later call throws the same message without contacting the driver.
std::pair<long, std::string> DrivenProgramTest::session_request(const std::string& method, const std::string& path,
                                                                const std::string& body, std::chrono::milliseconds limit) {
  if (!session_lost_.empty()) throw WebDriverSessionLost(session_lost_);
  // Longer than the session's script limit, so that WebDriver's own answer comes first.
  auto answer = http_request(method, session_ + path, body, limit);
  if (auto reason = lost_session_reason(answer.first, answer.second)) {
    std::string log = program_log();
    // Keeps only the last 4000 bytes: a 10000-byte log becomes "..." followed by bytes 6000 to
    // 9999.
    if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
    session_lost_ = "the WebDriver session is gone (" + *reason + ") at " + method + " " + path +
                    "; the program's last output:\n" + log;
    throw WebDriverSessionLost(session_lost_);
  }
  return answer;
}

// GTEST_SKIP returns from SetUp, so a skipped test creates no runtime folder. The folder gets mode
// 0700, as XDG_RUNTIME_DIR expects.
void DrivenProgramTest::SetUp() {
  if (::access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (!xvfb_.available()) GTEST_SKIP() << "no X server could be started";
  runtime_ = tmp_.path() / "runtime";
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
}

// With no driver, nothing was started. Each process that children_of reports for the driver's pid
// gets SIGTERM and must end within kReady, before the session is deleted. The driver itself is
// killed later by its Child destructor.
void DrivenProgramTest::TearDown() {
  if (!driver_) return;
  // The program ends in order on SIGTERM while driven.
  for (int pid : children_of(driver_->pid())) {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, kReady));
  }
  if (!session_.empty()) http_request("DELETE", session_);
}

void DrivenProgramTest::start(const std::string& binary, const json& config) {
  std::ofstream(tmp_.path() / "config.json") << config.dump();
  // The port is chosen free and handed to the driver. base is the driver's root URL.
  const int port = free_tcp_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env{{"DISPLAY", xvfb_.display()},
                {"HOME", tmp_.path().string()},
                {"XDG_RUNTIME_DIR", runtime_.string()},
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                {"XDG_CACHE_HOME", (tmp_.path() / "cache").string()},
                {"XDG_STATE_HOME", (tmp_.path() / "state").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                {"NO_AT_BRIDGE", "1"},
                // The services' stand-in reads what to do from here.
                {"BRELM_APP_DATA_DIR", tmp_.path().string()},
                {"CLAUDE_CODE_GIT_BASH_PATH", "/bin/bash"}};
  // program_env_ overrides these entries, for example the TMPDIR that hand_to_program_user sets,
  // so that call must come before start().
  for (const auto& [name, value] : program_env_) env[name] = value;
  std::vector<std::string> argv{kDriver, "--host=127.0.0.1", "--port=" + std::to_string(port)};
  // For example, running as root for another user makes argv start with /usr/bin/setpriv
  // --reuid=65534 --regid=65534 --clear-groups --, and then the driver.
  if (program_uid() != ::geteuid()) {
    const std::string id = std::to_string(program_uid());
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  driver_ = std::make_unique<Child>(std::move(argv), base_env(std::move(env)), tmp_.path() / "driver.log");
  // The driver is ready once GET /status answers 200. On a timeout, the driver's log goes with the
  // failure.
  ASSERT_TRUE(eventually([&] { return http_request("GET", base + "/status").first == 200; }, kReady))
      << read_file(driver_->log());
  // A script's answer is waited for as long as any other readiness (WebDriver's own limit is 30 s).
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"timeouts", {{"script", kReady.count()}}},
          {"webkitgtk:browserOptions",
           {{"binary", binary},
            {"args", json::array({"--automation", "--config", (tmp_.path() / "config.json").string()})}}}}}}}};
  auto [status, body] = http_request("POST", base + "/session", capabilities.dump(), kHttpLimit);
  ASSERT_EQ(status, 200) << body << read_file(driver_->log());
  const json answer = json::parse(body);
  EXPECT_EQ(answer["value"]["capabilities"]["browserName"], "Brelm Agent");
  session_ = base + "/session/" + answer["value"]["sessionId"].get<std::string>();
}

void DrivenProgramTest::start_program(const std::optional<json>& store, const json& config) {
  if (store) write_store(*store);
  // The program finds the outside programs beside itself, in binaries/: a link to the built
  // program (same file system as the build tree in practice; a copy otherwise) and the stand-in.
  const fs::path bin = tmp_.path() / "bin";
  // Hard links are tried first, and copy_file is the fallback when linking fails. ec is reused
  // safely because create_hard_link clears it on success.
  fs::create_directories(bin / "binaries");
  std::error_code ec;
  fs::create_hard_link(BRELM_DESKTOP_APP_PATH, bin / "brelm-agent", ec);
  if (ec) fs::copy_file(BRELM_DESKTOP_APP_PATH, bin / "brelm-agent");
  // The process guard is installed beside the program.
  fs::create_hard_link(BRELM_PROCESS_GUARD_PATH, bin / "brelm-process-guard", ec);
  if (ec) fs::copy_file(BRELM_PROCESS_GUARD_PATH, bin / "brelm-process-guard");
  for (const auto& name : companions_) {
    fs::create_symlink(BRELM_SERVICE_STANDIN_PATH, bin / "binaries" / name);
  }
  platform::Environment env{{"HOME", tmp_.path().string()},
                            {"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                            {"XDG_CACHE_HOME", (tmp_.path() / "cache").string()},
                            {"XDG_STATE_HOME", (tmp_.path() / "state").string()},
                            {"XDG_RUNTIME_DIR", runtime_.string()}};
  // The pid file path is computed with the same function and the same HOME and XDG values that
  // start() passes on, so both sides name the same file.
  std::ofstream(tmp_.path() / "standin.json")
      << json{{"pid_file", brelm_agent_core::services::file_server_pid_file(env).string()}}.dump();
  start((bin / "brelm-agent").string(), config);
}

// Another user is chosen only when as_ordinary_user_ is set and the test runs as root. With the
// flag, root gives 65534; a test running as uid 1000 stays 1000.
uid_t DrivenProgramTest::program_uid() const {
  constexpr uid_t kNobody = 65534;
  return as_ordinary_user_ && ::geteuid() == 0 ? kNobody : ::geteuid();
}

// Does nothing when the program runs as the test's own user. kept(p) holds when some keep path is
// a prefix of p, component by component. Keep /t/a matches /t/a and /t/a/b but not /t/ab, and
// matching paths keep their owner. lchown changes a link itself, not its target.
void DrivenProgramTest::hand_to_program_user(const std::vector<fs::path>& keep) {
  const uid_t uid = program_uid();
  if (uid == ::geteuid()) return;
  auto kept = [&](const fs::path& p) {
    return std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) {
      auto [kend, pend] = std::mismatch(k.begin(), k.end(), p.begin(), p.end());
      return kend == k.end();
    });
  };
  auto give = [&](const fs::path& p) {
    if (!kept(p)) {
      ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    }
  };
  // The way to the test's folder is open to that user (a /tmp of the test's own namespace is
  // root's 0700 folder), and its temporary files go to a folder of its own there.
  for (fs::path up = tmp_.path().parent_path(); !up.empty(); up = up.parent_path()) {
    // Adds search permission for others from the folder's parent up to the root, ignoring errors.
    // The explicit stop is needed because the root's parent_path is the root itself.
    std::error_code perm_ec;
    fs::permissions(up, fs::perms::others_exec, fs::perm_options::add, perm_ec);
    if (up == up.root_path()) break;
  }
  fs::create_directories(tmp_.path() / "tmp");
  program_env_["TMPDIR"] = (tmp_.path() / "tmp").string();
  give(tmp_.path());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp_.path(), fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    give(it->path());
    // Errors end the walk and fail the test. Recursion into a kept folder is turned off, so
    // nothing below it changes owner.
    if (kept(it->path())) it.disable_recursion_pending();
  }
  ASSERT_FALSE(ec) << ec.message();
}

// The same data folder under XDG_DATA_HOME that start() gives the program, named by its
// identifier.
fs::path DrivenProgramTest::data_dir() const { return tmp_.path() / "data" / kIdentifier; }

fs::path DrivenProgramTest::store_file() const { return data_dir() / "brelm_store.bin"; }

// Folder 0700 and file 0600, owner only. They belong to the test's user until hand_to_program_user
// passes them on.
void DrivenProgramTest::write_store(const json& entries) {
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(store_file()) << entries.dump();
  fs::permissions(store_file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// A missing or empty file gives {}. Text that is not JSON gives a discarded value instead of an
// exception.
json DrivenProgramTest::read_store() const {
  const std::string text = read_file(store_file());
  if (text.empty()) return json::object();
  return json::parse(text, nullptr, false);
}

// Asks the running program rather than reading the file: one plugin:store|get per key, all in
// parallel, gathered into an object. Keys [a, b] give {a: va, b: vb}, and a rejection gives
// {error: text}.
json DrivenProgramTest::store_entries(const std::vector<std::string>& keys) {
  return run("const keys = " + json(keys).dump() +
             "; Promise.all(keys.map((key) => window.brelm.invoke('plugin:store|get', {path: 'brelm_store.bin', key})))"
             ".then((values) => { const out = {}; keys.forEach((k, i) => { out[k] = values[i]; }); done(out); },"
             " (e) => done({error: String(e)}));");
}

// Each port comes from a separate free_tcp_port call and is free when picked. The workspace folder
// is created, and the MCP config is stored as a JSON string.
json DrivenProgramTest::completed_store() {
  const fs::path workspace = tmp_.path() / "workspace";
  fs::create_directories(workspace);
  return json{{"setup.completed", true},
              {"setup.current_step", 3},
              {"setup.agent_port", free_tcp_port()},
              {"setup.file_server_port", free_tcp_port()},
              {"setup.proxy_port", free_tcp_port()},
              {"setup.mcp_proxy_port", free_tcp_port()},
              {"setup.workspace_dir", workspace.string()},
              {"setup.mcp_proxy_config", R"({"mcpServers":{}})"}};
}

json DrivenProgramTest::signed_in(json store, const std::string& server_host, int relay_port,
                                  const std::string& password, const std::string& key) {
  store["setup.server_host"] = server_host;
  store["auth.username"] = "alice";
  store["auth.password"] = password;
  store["auth.config_key"] = key;
  store["auth.saved_key"] = key;
  store["lanproxy.server_host"] = "127.0.0.1";
  store["lanproxy.server_port"] = relay_port;
  return store;
}

// A null body is sent as {}. A non-200 answer gives {error: parsed answer, or the raw text when it
// is not JSON}. A 200 answer gives its value member, or null when there is none.
json DrivenProgramTest::webdriver(const std::string& method, const std::string& path, const json& body) {
  auto [code, text] = session_request(method, path, body.is_null() ? std::string("{}") : body.dump());
  json answer = json::parse(text, nullptr, false);
  if (code != 200) return json{{"error", answer.is_discarded() ? json(text) : answer}};
  return answer.is_object() && answer.contains("value") ? answer["value"] : json();
}

// Without a limit, the session's script timeout set in start() applies, which is kReady.
json DrivenProgramTest::run(const std::string& body) { return run_script(body, std::nullopt); }

json DrivenProgramTest::run(const std::string& body, std::chrono::milliseconds limit) { return run_script(body, limit); }

// A given limit is set before the call and put back to kReady afterwards, so later scripts are
// unaffected. The script gets WebDriver's async callback as done and must call it;
// run("done(1+1)") returns 2. log_before limits the log search to lines written during this call.
json DrivenProgramTest::run_script(const std::string& body, std::optional<std::chrono::milliseconds> limit) {
  const auto set_limit = [&](std::chrono::milliseconds ms) {
    auto [code, text] = session_request("POST", "/timeouts", json{{"script", ms.count()}}.dump());
    EXPECT_EQ(code, 200) << text;
  };
  if (limit) set_limit(*limit);
  const json call = {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}};
  const std::size_t log_before = program_log().size();
  // The request waits a minute beyond the script's own limit, so that WebDriver's answer, not a
  // request given up, says when the script ran out of time.
  auto [code, text] = session_request("POST", "/execute/async", call.dump(), limit.value_or(kReady) + 60s);
  // A script lost with its web process ("Could not parse script result") fails the test: the
  // program reloads the page, but the crash is a fault of its own, named here with its log line.
  EXPECT_EQ(code, 200) << text << web_process_end_since(log_before);
  if (limit) set_limit(kReady);
  // A failed call gives null after the non-fatal expectation.
  return code == 200 ? json::parse(text)["value"] : json();
}

// Uses http_request directly, bypassing the lost-session check. It then marks the session lost, so
// every later session call throws with this reason.
void DrivenProgramTest::run_to_the_end(const std::string& body) {
  // Whatever comes back (the script's value, or an error once the program has gone with the
  // answer still in it) says nothing about the script, which has run either way.
  const json call = {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}};
  http_request("POST", session_ + "/execute/async", call.dump(), kHttpLimit);
  session_lost_ = "the page's script ended or restarted the program";
}

// The expression is wrapped in return (...) and run synchronously. A failed call gives null.
json DrivenProgramTest::eval(const std::string& expression) {
  const json call = {{"script", "return (" + expression + ");"}, {"args", json::array()}};
  auto [code, text] = session_request("POST", "/execute/sync", call.dump());
  EXPECT_EQ(code, 200) << text;
  return code == 200 ? json::parse(text)["value"] : json();
}

json DrivenProgramTest::page_url() { return webdriver("GET", "/url"); }

// Records each distinct trimmed text of .ant-message-notice elements in window.__toasts as they
// appear. A page reload clears the list. The trailing ", 1" gives the expression a defined value.
void DrivenProgramTest::watch_toasts() {
  eval("(window.__toasts = [], new MutationObserver(() => {"
       " for (const t of document.querySelectorAll('.ant-message-notice'))"
       "   if (!window.__toasts.includes(t.innerText.trim())) window.__toasts.push(t.innerText.trim());"
       "}).observe(document.body, {subtree: true, childList: true, characterData: true}), 1)");
}

// Polls for an exact match with wait_until's default limit. Toasts shown before watch_toasts ran
// are not in the list.
bool DrivenProgramTest::toasted(const std::string& text) {
  return wait_until([&] {
    const json seen = eval("window.__toasts || []");
    return std::ranges::any_of(seen, [&](const json& t) { return t.get<std::string>() == text; });
  });
}

// Lists each aria-label that has Latin letters and no CJK ideographs, and each icon outside an
// aria-hidden subtree whose label has no CJK ideograph, both with the element's class. An empty
// array means nothing was found.
json DrivenProgramTest::english_names() {
  return eval(R"((() => {
    const found = [];
    const chinese = /[\u4e00-\u9fff]/;
    for (const e of document.querySelectorAll('[aria-label]')) {
      const label = e.getAttribute('aria-label');
      if (/[A-Za-z]/.test(label) && !chinese.test(label)) found.push(e.getAttribute('class') + ' aria-label=' + label);
    }
    for (const icon of document.querySelectorAll('.anticon, [role=img]')) {
      if (icon.closest('[aria-hidden=true]')) continue;
      if (!chinese.test(icon.getAttribute('aria-label') || '')) found.push(icon.getAttribute('class') + ' shown unnamed');
    }
    return found;
  })())");
}

void DrivenProgramTest::reload_page() {
  const json answer = webdriver("POST", "/refresh", json::object());
  ASSERT_FALSE(answer.is_object() && answer.contains("error")) << answer.dump();
}

// Returns an empty string when nothing matched: a no-such-element answer is an error object
// without the element key.
std::string DrivenProgramTest::find_by(const std::string& strategy, const std::string& value) {
  const json found = webdriver("POST", "/element", {{"using", strategy}, {"value", value}});
  if (!found.is_object() || !found.contains(kElementKey)) return {};
  return found[kElementKey].get<std::string>();
}

std::string DrivenProgramTest::find_testid(const std::string& testid) {
  return find_by("css selector", "[data-testid=\"" + testid + "\"]");
}

// Matches on the element's first text node after normalize-space, so text split across child
// elements does not match.
std::string DrivenProgramTest::find_text(const std::string& text) {
  return find_by("xpath", "//*[normalize-space(text())=" + xpath_literal(text) + "]");
}

// Keeps the last id found. On a timeout, the test gets a non-fatal failure showing the page text,
// and the caller gets an empty string.
std::string DrivenProgramTest::wait_testid(const std::string& testid, std::chrono::milliseconds limit) {
  std::string element;
  wait_until([&] { return !(element = find_testid(testid)).empty(); }, limit);
  EXPECT_FALSE(element.empty()) << "no element with data-testid " << testid << "; the page shows:\n" << page_text();
  return element;
}

std::string DrivenProgramTest::wait_text(const std::string& text, std::chrono::milliseconds limit) {
  std::string element;
  wait_until([&] { return !(element = find_text(text)).empty(); }, limit);
  EXPECT_FALSE(element.empty()) << "no element with the text " << text << "; the page shows:\n" << page_text();
  return element;
}

// A substring search in the body's innerText, repeated until the limit.
bool DrivenProgramTest::page_shows(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until([&] { return page_text().find(text) != std::string::npos; }, limit);
}

std::string DrivenProgramTest::page_text() {
  const json text = eval("document.body ? document.body.innerText : ''");
  return text.is_string() ? text.get<std::string>() : std::string();
}

void DrivenProgramTest::click(const std::string& element) {
  // Another element over this one (a dialog's mask still fading out, slow on a loaded machine)
  // takes no click: WebDriver refuses it, and the click is made once the overlay has gone.
  json r;
  // Retries only while the error is "element click intercepted", nested as {error: {value: {error:
  // ...}}}. Any other answer ends the wait, and an error is then reported.
  wait_until([&] {
    r = webdriver("POST", "/element/" + element + "/click");
    return !(r.is_object() && r.contains("error") && r["error"].is_object() &&
             r["error"].value("value", json::object()).value("error", "") == "element click intercepted");
  });
  EXPECT_FALSE(r.is_object() && r.contains("error")) << r;
}

void DrivenProgramTest::open_page(const std::string& key) {
  const std::string shown = "document.querySelector('[data-testid=page-area]')?.dataset.page";
  // On a busy machine WebKit's automation once dropped a menu click that it had answered as made:
  // a click that changed nothing within a while is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string entry = wait_testid("menu-" + key);
    if (entry.empty()) return;
    click(entry);
    if (wait_until([&] { return eval(shown) == key; }, kReady / 3)) return;
  }
  ADD_FAILURE() << "the page " << key << " did not open; the page shows:\n" << page_text();
}

void DrivenProgramTest::type(const std::string& element, const std::string& text) {
  // Typed over the selected old text, not after WebDriver's clear: the page's form fields (React)
  // learn of a change only through input events.
  click(element);
  webdriver("POST", "/execute/sync",
            {{"script", "const e = arguments[0]; if (typeof e.select === 'function') e.select();"},
             {"args", json::array({json{{kElementKey, element}}})}});
  const json r = webdriver("POST", "/element/" + element + "/value", {{"text", text.empty() ? std::string("\uE003") : text}});
  EXPECT_FALSE(r.is_object() && r.contains("error")) << r;
}

std::string DrivenProgramTest::text_of(const std::string& element) {
  const json t = webdriver("GET", "/element/" + element + "/text");
  return t.is_string() ? t.get<std::string>() : std::string();
}

std::string DrivenProgramTest::attribute(const std::string& element, const std::string& name) {
  const json t = webdriver("GET", "/element/" + element + "/attribute/" + name);
  return t.is_string() ? t.get<std::string>() : std::string();
}

// Decodes WebDriver's base64 PNG into BRELM_ARTIFACTS_DIR/ui/<name>.png. The path is returned even
// after a failure, when no file was written.
fs::path DrivenProgramTest::screenshot(const std::string& name) {
  const fs::path dir = fs::path(BRELM_ARTIFACTS_DIR) / "ui";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  const json shot = webdriver("GET", "/screenshot");
  if (!shot.is_string()) {
    ADD_FAILURE() << "no screenshot: " << shot;
    return file;
  }
  const auto png = brelm::platform::base64_decode(shot.get<std::string>());
  if (!png) {
    ADD_FAILURE() << "the screenshot is not base64";
    return file;
  }
  std::ofstream(file, std::ios::binary) << *png;
  std::cout << "screenshot: " << file.string() << std::endl;
  return file;
}

// Checks the condition every 100 ms until it holds or the limit passes.
bool DrivenProgramTest::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return eventually(condition, limit, 100ms);
}

// Reads <role>.record.json from the test folder. A missing or empty file gives {}, and bad JSON
// gives a discarded value.
json DrivenProgramTest::standin_record(const std::string& role) const {
  const std::string text = read_file(tmp_.path() / (role + ".record.json"));
  if (text.empty()) return json::object();
  return json::parse(text, nullptr, false);
}

// Searches only past offset, clamped to the log's size, and returns the first matching line. With
// no newline after it, line_end - ended is huge, so substr takes the rest of the log.
std::string DrivenProgramTest::web_process_end_since(std::size_t offset) const {
  const std::string log = program_log();
  const auto ended = log.find("[Window] 网页进程已终止", std::min(offset, log.size()));
  if (ended == std::string::npos) return {};
  const auto line_end = log.find('\n', ended);
  return "\nthe page's web process ended during the call: " + log.substr(ended, line_end - ended);
}

// Reads the driver's whole log. Before start() there is no driver, so the result is empty.
std::string DrivenProgramTest::program_log() const { return driver_ ? read_file(driver_->log()) : std::string(); }

}  // namespace brelm::test
