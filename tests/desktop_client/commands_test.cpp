// The page's command dispatcher called directly: the table of names, the refusals of bad
// arguments and unknown names, the answers of the inline commands, start at login, the desktop
// utilities, and the MCP proxy configuration rewrite.
#include "support/command_harness.hpp"
#include "support/prefix_packages.hpp"

#include "../support/loopback.hpp"

#include <desktop_client/commands/mcp_config.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Commands : public CommandHarness {};


// A listener on 127.0.0.1 that keeps its port taken for the test's duration.
struct HeldPort {
  HeldPort() {
    const LoopbackSocket s = listen_loopback({.backlog = 8});
    fd = s.fd;
    port = s.port;
  }
  ~HeldPort() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

// ---- the table ----

// Every command as the page's documentation lists it (ui/src/lib/commands.json, which the page's
// typed module is held to as well): name and position, argument keys and kinds in order, the
// managed state, and whether it answers at once or as a task.
TEST_F(Commands, TableMatchesTheDocumentedCommands) {
  using K = commands::ArgKind;
  using S = commands::StateKind;
  const std::map<std::string, K> kinds{{"string", K::string},
                                       {"boolean", K::boolean},
                                       {"port", K::port},
                                       {"string_list", K::string_list},
                                       {"optional_string", K::optional_string},
                                       {"optional_port", K::optional_port},
                                       {"optional_count", K::optional_count}};
  const std::map<std::string, S> states{
      {"none", S::none}, {"services", S::services}, {"permissions", S::permissions}, {"monitor", S::monitor}};
  std::ifstream in(fs::path(BRELM_SOURCE_DIR) / "ui" / "src" / "lib" / "commands.json");
  ASSERT_TRUE(in.good());
  // Ordered: the file's order of commands and of each command's keys is the documented order.
  const auto documented = nlohmann::ordered_json::parse(in, nullptr, false)["commands"];
  ASSERT_TRUE(documented.is_object()) << documented;
  ASSERT_FALSE(documented.empty());
  // The same commands in the same order, then each one's details.
  const auto& table = commands::command_table();
  std::vector<std::string> names, documented_names;
  for (const auto& spec : table) names.emplace_back(spec.name);
  for (const auto& [name, row] : documented.items()) documented_names.push_back(name);
  ASSERT_EQ(names, documented_names);
  std::size_t i = 0;
  for (const auto& [name, row] : documented.items()) {
    const auto& spec = table[i++];
    SCOPED_TRACE(std::to_string(i) + " " + name);
    EXPECT_EQ(spec.name, name);
    std::vector<std::pair<std::string, K>> args, documented_args;
    for (const auto& a : spec.args) args.emplace_back(a.key, a.kind);
    for (const auto& [key, kind] : row["args"].items()) {
      ASSERT_TRUE(kinds.contains(kind.get<std::string>())) << kind;
      documented_args.emplace_back(key, kinds.at(kind.get<std::string>()));
    }
    EXPECT_EQ(args, documented_args);
    ASSERT_TRUE(states.contains(row["state"].get<std::string>())) << row;
    EXPECT_EQ(spec.state, states.at(row["state"].get<std::string>()));
    EXPECT_EQ(static_cast<bool>(spec.run_inline), row["inline"].get<bool>());
    EXPECT_NE(static_cast<bool>(spec.run_inline), static_cast<bool>(spec.run_task));
    EXPECT_EQ(commands::find_command(name), &spec);
  }
}

TEST_F(Commands, UnknownNamesAreRefusedAndNotClaimed) {
  for (std::string name : {"System_greet", "greet", "", "system_greet ", "plugin:store|get"}) {
    bool claimed = true;
    EXPECT_EQ(refused(call(name, json::object(), &claimed)), "Command " + name + " not found");
    EXPECT_FALSE(claimed) << name;
  }
}

TEST_F(Commands, TestCallsAreOfferedOnlyToAProgramDrivenByAutomation) {
  RecordedEvents events;
  for (bool automation : {false, true}) {
    auto dispatcher = commands::make_page_dispatcher(ctx_, {"Brelm Agent", "0.1.60", "id"}, events, automation);
    for (const std::string name : {"ping", "get_app_info", "Tray_status"}) {
      std::optional<desktop_client::shell::CommandResult> answer;
      dispatcher->dispatch(name, json::object(), [&](desktop_client::shell::CommandResult r) { answer = std::move(r); });
      ASSERT_TRUE(answer.has_value()) << name;
      const bool offered = automation && name != "Tray_status";
      EXPECT_EQ(answer->has_value(), offered) << name << " automation " << automation;
      if (!offered) {
        EXPECT_EQ(answer->error(), "Command " + name + " not found");
      }
    }
  }
}

TEST_F(Commands, RecordsKeepTheirDocumentedKeyOrder) {
  auto text = [&](const std::string& name) {
    auto r = call(name);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? std::string() : r.error());
    return r ? r->dump() : std::string();
  };
  std::string expected = "[";
  for (const char* type : {"BrelmFileServer", "BrelmLanproxy", "Veltra", "McpProxy"}) {
    if (expected.size() > 1) expected += ",";
    expected += std::string(R"({"service_type":")") + type + R"(","state":"Stopped","pid":null})";
  }
  expected += "]";
  EXPECT_EQ(text("services_status_all"), expected);

  store_set("setup.agent_port", 1);
  auto ordered = desktop_client::shell::PageJson::parse(text("service_health"));
  ASSERT_EQ(ordered.size(), 4u) << ordered;
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered[2].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"service_type", "state", "pid", "port", "port_reachable"}));
  EXPECT_EQ(ordered[2]["port"], 1);
  keys.clear();
  const auto mcp = desktop_client::shell::PageJson::parse(text("mcp_proxy_status"));
  for (const auto& [k, v] : mcp.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"service_type", "state", "pid", "port", "port_reachable"}));

  // The event after a stop of all services carries the same records.
  EXPECT_EQ(text("services_stop_all"), "true");
  auto sent = events_.all_texts();
  std::erase_if(sent, [](const auto& e) { return e.first != "service_status_change"; });
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (std::pair<std::string, std::string>{"service_status_change", expected}));
}

// ---- refusals of arguments and states ----

TEST_F(Commands, BadArgumentsAreRefusedWithTheirFixedTexts) {
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  const std::string bytes_detail = "command system_greet expected a value for key name but the IPC call used a bytes payload";
  const std::vector<Case> cases{
      {"dependency_install", json::object(),
       "invalid args `name` for command `dependency_install`: command dependency_install missing required key name"},
      {"system_greet", json::binary({1, 2}), "invalid args `name` for command `system_greet`: " + bytes_detail},
      {"system_greet", json::array({"x"}),
       "invalid args `name` for command `system_greet`: command system_greet missing required key name"},
      {"system_greet", {{"name", nullptr}}, "invalid args `name` for command `system_greet`: invalid type: null, expected a string"},
      {"network_port_check", {{"port", 65536}},
       "invalid args `port` for command `network_port_check`: invalid value: integer `65536`, expected u16"},
      {"network_port_check", {{"port", -1}},
       "invalid args `port` for command `network_port_check`: invalid value: integer `-1`, expected u16"},
      {"network_port_check", {{"port", 80.5}},
       "invalid args `port` for command `network_port_check`: invalid type: floating point `80.5`, expected u16"},
      {"network_port_check", {{"port", "80"}},
       "invalid args `port` for command `network_port_check`: invalid type: string \"80\", expected u16"},
      {"services_restart_all", {{"mcpProxyConfig", 5}},
       "invalid args `mcpProxyConfig` for command `services_restart_all`: invalid type: integer `5`, expected a string"},
      {"read_logs", {{"count", 4294967296LL}},
       "invalid args `count` for command `read_logs`: invalid value: integer `4294967296`, expected u32"},
      {"preflight_fix", json::object(),
       "invalid args `checkIds` for command `preflight_fix`: command preflight_fix missing required key checkIds"},
      {"preflight_fix", {{"checkIds", json::array({"a", 1})}},
       "invalid args `checkIds` for command `preflight_fix`: invalid type: integer `1`, expected a string"},
      {"permission_request", {{"permission", "camera"}},
       "invalid args `interactive` for command `permission_request`: command permission_request missing required key "
       "interactive"},
      {"permission_request", {{"interactive", "no"}},
       "invalid args `permission` for command `permission_request`: command permission_request missing required key "
       "permission"},
      {"autolaunch_set", {{"enabled", "yes"}},
       "invalid args `enabled` for command `autolaunch_set`: invalid type: string \"yes\", expected a boolean"},
      {"mcp_proxy_start", {{"port", 70000}},
       "invalid args `port` for command `mcp_proxy_start`: invalid value: integer `70000`, expected u16"},
      // What the page passed is quoted short and escaped: never a megabyte back, never a raw
      // control, C1 or right-to-left character.
      {"network_port_check", {{"port", std::string(1 << 20, 'x')}},
       "invalid args `port` for command `network_port_check`: invalid type: string \"" + std::string(64, 'x') +
           "…\"（共 1048576 字节）, expected u16"},
      {"network_port_check", {{"port", "a\x1b[2J\n\xe2\x80\xae\xc2\x85\"z"}},
       "invalid args `port` for command `network_port_check`: invalid type: string "
       "\"a\\x1b[2J\\n\\u{202e}\\u{0085}\\\"z\", expected u16"},
      // Each command's own refusal keeps its fixed text around the short part.
      {"permission_check", {{"permission", std::string(1 << 20, 'x')}},
       "Unknown permission: " + std::string(64, 'x') + "…（共 1048576 字节）"},
      {"dependency_install", {{"name", std::string(1 << 20, 'x')}},
       "安装失败: 工具不支持安装: " + std::string(64, 'x') + "…（共 1048576 字节）"},
      {"dependency_local_check", {{"packageName", std::string(1 << 20, 'x')}},
       "无效的 npm 包名: " + std::string(64, 'x') + "…（共 1048576 字节）"},
      {"dependency_local_check", {{"packageName", "a\x1b[2J"}}, "无效的 npm 包名: a\\x1b[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(call(c.command, c.args)), c.text) << c.command << " " << c.args;
}

// An unknown name and the text a command echoes are short and escaped too.
TEST_F(Commands, ErrorsQuoteAShortEscapedPartOfWhatTheyWereGiven) {
  const std::string name = "x\xe2\x80\xae\x1b" + std::string(1 << 20, 'n');
  const std::string unknown = refused(call(name, json::object()));
  EXPECT_LT(unknown.size(), 1024u) << unknown.substr(0, 200);
  EXPECT_TRUE(unknown.starts_with("Command x\\u{202e}\\x1bnnn")) << unknown.substr(0, 200);
  EXPECT_NE(unknown.find("（共 1048581 字节） not found"), std::string::npos) << unknown.substr(0, 200);
  const std::string uninstall = refused(call("dependency_uninstall", {{"name", "\xe2\x80\xae" + std::string(1 << 20, 'y')}}));
  EXPECT_LT(uninstall.size(), 1024u) << uninstall.substr(0, 200);
  EXPECT_EQ(uninstall.find("\xe2\x80\xae"), std::string::npos) << uninstall.substr(0, 200);
}

TEST_F(Commands, OptionalAndExtraArgumentsAreAccepted) {
  EXPECT_EQ(ok(call("network_port_check", {{"port", 0}})), true);
  EXPECT_TRUE(call("network_port_check", {{"port", 65535}}).has_value());
  EXPECT_EQ(ok(call("system_greet", {{"name", "x"}, {"extra", 1}})), "Hello, x! You've been greeted from C++!");
  // Absent and null optional values run the command (the log folder is missing here).
  for (const json& args : {json::object(), json{{"count", nullptr}}}) {
    EXPECT_TRUE(refused(call("read_logs", args)).starts_with("Failed to read log directory: ")) << args;
  }
}

TEST_F(Commands, MissingManagedStatesAreRefusedByName) {
  ctx_->states = {};
  EXPECT_EQ(refused(call("services_status_all")),
            "state not managed for field `state` on command `services_status_all`. You must call `.manage()` before "
            "using this command");
  EXPECT_EQ(refused(call("permission_list")),
            "state not managed for field `state` on command `permission_list`. You must call `.manage()` before using "
            "this command");
  EXPECT_EQ(refused(call("permission_monitor_stop")),
            "state not managed for field `monitorState` on command `permission_monitor_stop`. You must call "
            "`.manage()` before using this command");
  // The state is read before the arguments.
  EXPECT_EQ(refused(call("permission_request")),
            "state not managed for field `state` on command `permission_request`. You must call `.manage()` before "
            "using this command");
}

// ---- inline commands ----

TEST_F(Commands, InlineCommandsAnswerBeforeDispatchReturns) {
  commands::Dispatcher dispatcher(ctx_);
  for (const auto& spec : commands::command_table()) {
    if (!spec.run_inline) continue;
    bool answered = false;
    const json args = spec.name == "network_port_check" ? json{{"port", 0}} : json{{"name", "n"}};
    dispatcher.dispatch_command(std::string(spec.name), args, [&](auto) { answered = true; });
    EXPECT_TRUE(answered) << spec.name;
  }
}

TEST_F(Commands, InlineCommandsAnswerTheirRecords) {
  EXPECT_EQ(ok(call("system_greet", {{"name", ""}})), "Hello, ! You've been greeted from C++!");
  // The page's text comes back as a short escaped part, however long it was.
  EXPECT_EQ(ok(call("system_greet", {{"name", "a\nb"}})), "Hello, a\\nb! You've been greeted from C++!");
  const json long_greeting = ok(call("system_greet", {{"name", std::string(8 << 20, 'x')}}));
  ASSERT_TRUE(long_greeting.is_string());
  EXPECT_LT(long_greeting.get<std::string>().size(), 200u);
  EXPECT_NE(long_greeting.get<std::string>().find("（共 8388608 字节）"), std::string::npos) << long_greeting;
  const std::string data = (dir_ / "data" / "com.brelm.agent-desktop-client").string();
  EXPECT_EQ(ok(call("app_data_dir_get")), data);
  EXPECT_EQ(ok(call("config_dir_get")), data);
  EXPECT_TRUE(fs::is_directory(data));

  // A file standing where the cache folder goes is answered as is.
  fs::create_directories(dir_ / "cache");
  std::ofstream(dir_ / "cache" / "com.brelm.agent-desktop-client") << "x";
  EXPECT_EQ(ok(call("cache_dir_get")), (dir_ / "cache" / "com.brelm.agent-desktop-client").string());

  // The log folder is named, not created.
  EXPECT_EQ(ok(call("log_dir_get")), (dir_ / "state" / "brelm-agent" / "logs").string());
  EXPECT_FALSE(fs::exists(dir_ / "state"));

  HeldPort held;
  EXPECT_EQ(ok(call("network_port_check", {{"port", held.port}})), false);
  // Linux opens ports, not programs: the hint names the firewalls found here.
  const std::string guide = ok(call("firewall_guide_get"));
  EXPECT_TRUE(guide.starts_with("Linux: ")) << guide;
  EXPECT_NE(guide.find("ufw"), std::string::npos) << guide;
  EXPECT_EQ(guide.find("Windows"), std::string::npos) << guide;

  EXPECT_EQ(ok(call("tray_status")), (json{{"available", true}, {"reason", nullptr}}));
  tray_ = false;
  EXPECT_EQ(ok(call("tray_status")), (json{{"available", false}, {"reason", "系统托盘图标未创建"}}));
}

TEST_F(Commands, DirectoryCreationFailuresAreReported) {
  // A file where the data base folder should be makes creation fail.
  std::ofstream(dir_ / "data") << "x";
  EXPECT_TRUE(refused(call("app_data_dir_get")).starts_with("创建应用数据目录失败: "));
  EXPECT_TRUE(refused(call("config_dir_get")).starts_with("创建配置目录失败: "));
  std::ofstream(dir_ / "cache") << "x";
  EXPECT_TRUE(refused(call("cache_dir_get")).starts_with("创建缓存目录失败: "));
}

// ---- start at login ----

TEST_F(Commands, AutolaunchSetGetAndDiagnose) {
  EXPECT_EQ(ok(call("autolaunch_get")), false);
  EXPECT_EQ(ok(call("autolaunch_set", {{"enabled", true}})), nullptr);
  EXPECT_EQ(ok(call("autolaunch_get")), true);
  const json diag = ok(call("autolaunch_diagnose"));
  EXPECT_EQ(diag["enabled"], true);
  EXPECT_EQ(fs::path(diag["config_path"].get<std::string>()).parent_path(), dir_ / "config" / "autostart");
  EXPECT_EQ(diag["config_exists"], true);
  // XDG_CONFIG_HOME points away from ~/.config: the folder named is the one written.
  EXPECT_EQ(diag["backend"], "XDG autostart (" + (dir_ / "config" / "autostart").string() + ")");
  EXPECT_EQ(ok(call("autolaunch_set", {{"enabled", false}})), nullptr);
  EXPECT_EQ(ok(call("autolaunch_get")), false);
  EXPECT_EQ(ok(call("autolaunch_diagnose"))["config_exists"], false);
}

// ---- desktop utilities ----

TEST_F(Commands, ReadLogsTakesTheNewestFileNewestLineFirst) {
  const fs::path logs = dir_ / "state" / "brelm-agent" / "logs";
  fs::create_directories(logs);
  EXPECT_EQ(ok(call("read_logs")), json::array());

  const auto now = fs::file_time_type::clock::now();
  std::ofstream(logs / "brelm-agent.log.2026-12-10") << "old\n";
  fs::last_write_time(logs / "brelm-agent.log.2026-12-10", now - std::chrono::hours(48));
  std::ofstream(logs / "brelm-agent.log.2026-12-11") << "A\r\nB\nC\nD\n";
  fs::last_write_time(logs / "brelm-agent.log.2026-12-11", now - std::chrono::hours(24));
  std::ofstream(logs / "notes.txt") << "not a log\n";
  EXPECT_EQ(ok(call("read_logs", {{"count", 3}})), (json{"D", "C", "B"}));
  EXPECT_EQ(ok(call("read_logs", {{"count", 0}})), json::array());
  EXPECT_EQ(ok(call("read_logs")), (json{"D", "C", "B", "A"}));

  // Only the logger's own day files count: a newer file that anything else named *.log, a day
  // file set aside, a name merely like a day file's, are passed over.
  for (const char* other : {"child.log", "brelm-agent.log.2026-12-12.unreadable-20261212T000000Z",
                            "brelm-agent.log.2026-12-1x", "brelm-agent.log"}) {
    std::ofstream(logs / other) << "not the program's day file\n";
    fs::last_write_time(logs / other, now);
  }
  EXPECT_EQ(ok(call("read_logs")), (json{"D", "C", "B", "A"}));

  // A later day file wins; bytes that are not UTF-8 become replacement characters.
  std::ofstream(logs / "brelm-agent.log.2026-12-12") << "ok\nbad \xff\xfe end";
  fs::last_write_time(logs / "brelm-agent.log.2026-12-12", now + std::chrono::hours(1));
  EXPECT_EQ(ok(call("read_logs")), (json{"bad \uFFFD\uFFFD end", "ok"}));

  // A run whose file log was left out says so in words, never with an empty list.
  ctx_->desktop.file_log_off = [] { return std::optional<std::string>("/x/logs: Permission denied"); };
  EXPECT_EQ(refused(call("read_logs")),
            "Failed to read log file: 本次运行没有写入日志文件（/x/logs: Permission denied）");
}

// Only a regular log file is read, never through a link, and only its last part: the newest such
// file's last lines, without the line the part cuts.
TEST_F(Commands, ReadLogsReadsTheTailOfTheNewestRegularFileOnly) {
  const fs::path logs = dir_ / "state" / "brelm-agent" / "logs";
  fs::create_directories(logs);
  const auto now = fs::file_time_type::clock::now();
  std::string big = "FIRST\n";
  while (big.size() < 6 * 1024 * 1024) big += std::string(99, 'x') + "\n";
  big += "LAST\n";
  std::ofstream(logs / "brelm-agent.log.2026-12-11") << big;
  fs::last_write_time(logs / "brelm-agent.log.2026-12-11", now - std::chrono::hours(1));
  std::ofstream(dir_ / "elsewhere.txt") << "through the link\n";
  fs::create_symlink(dir_ / "elsewhere.txt", logs / "linked.log");
  ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0600), 0);
  const json lines = ok(call("read_logs", {{"count", 4294967295LL}}));
  ASSERT_TRUE(lines.is_array());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "LAST");
  EXPECT_NE(lines.back(), "FIRST");
  EXPECT_EQ(lines.back(), std::string(99, 'x'));  // the cut line is left out
  EXPECT_LT(lines.size(), 50u * 1024u);
  EXPECT_EQ(lines.dump().find("through the link"), std::string::npos);
}

TEST_F(Commands, OpenLogDirectory) {
  std::vector<fs::path> opened;
  ctx_->desktop.open_folder = [&](const fs::path& p, desktop_client::shell::FolderOpened done) {
    opened.push_back(p);
    done({});
  };
  EXPECT_TRUE(refused(call("open_log_directory")).starts_with("Failed to open log directory: "));
  EXPECT_TRUE(opened.empty());
  fs::create_directories(dir_ / "state" / "brelm-agent" / "logs");
  EXPECT_EQ(ok(call("open_log_directory")), true);
  EXPECT_EQ(opened, (std::vector<fs::path>{dir_ / "state" / "brelm-agent" / "logs"}));
  // The opener answers later, from a thread of its own.
  ctx_->desktop.open_folder = [](const fs::path&, desktop_client::shell::FolderOpened done) {
    std::thread([done = std::move(done)] { done(std::unexpected(std::string("xdg-open exited with code 4"))); }).detach();
  };
  EXPECT_EQ(refused(call("open_log_directory")), "Failed to open log directory: xdg-open exited with code 4");
  // An opener that drops its answer does not leave the call hanging.
  ctx_->desktop.open_folder = [](const fs::path&, desktop_client::shell::FolderOpened) {};
  EXPECT_TRUE(refused(call("open_log_directory")).starts_with("Failed to open log directory: "));
}

TEST_F(Commands, FolderPickerAnswers) {
  struct Case {
    commands::FolderChoice choice;
    desktop_client::shell::CommandResult expected;
  };
  const std::vector<Case> cases{
      {std::optional<std::string>("/home/u/work"), json("/home/u/work")},
      {std::optional<std::string>(), json(nullptr)},
      {std::nullopt, std::unexpected(std::string("目录选择被取消"))},
  };
  for (const auto& c : cases) {
    ctx_->desktop.pick_folder = [choice = c.choice](const fs::path&, std::function<void(commands::FolderChoice)> done) {
      // The picker answers from a thread of its own, as the window's does.
      std::thread([done, choice] { done(choice); }).detach();
    };
    EXPECT_EQ(call("dialog_select_directory"), c.expected);
  }
  // A picker that drops its callback without calling it ends the wait too.
  ctx_->desktop.pick_folder = [](const fs::path&, std::function<void(commands::FolderChoice)>) {};
  EXPECT_EQ(refused(call("dialog_select_directory")), "目录选择被取消");
}

// The picker opens where the user would look, never on "Recent": the workspace folder saved in
// the store, else the home folder; only an existing absolute folder counts.
TEST_F(Commands, FolderPickerOpensInTheCurrentFolder) {
  const fs::path saved = dir_ / "saved";
  fs::create_directories(saved);
  fs::path seen;
  ctx_->desktop.pick_folder = [&seen](const fs::path& start, std::function<void(commands::FolderChoice)> done) {
    seen = start;
    done(std::optional<std::string>());
  };
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    fs::path expected;
  };
  const std::vector<Case> cases{
      {"nothing saved", std::nullopt, dir_},
      {"the saved folder", saved.string(), saved},
      {"a saved folder that is gone", (dir_ / "gone").string(), dir_},
      {"a relative value", "saved", dir_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = ctx_->store();
    ASSERT_TRUE(store) << store.error();
    if (c.stored) {
      ASSERT_TRUE((*store)->set(std::string(desktop_client::shell::kWorkspaceDirKey), *c.stored));
    } else {
      ASSERT_TRUE((*store)->erase(desktop_client::shell::kWorkspaceDirKey));
    }
    seen.clear();
    EXPECT_EQ(call("dialog_select_directory"), json(nullptr));
    EXPECT_EQ(seen, c.expected);
  }
}

// Answers every connection with `status` and closes it.
struct StatusServer {
  explicit StatusServer(int status) {
    HeldPort* p = new HeldPort;  // listening socket, closed by the destructor below
    listener.reset(p);
    port = p->port;
    thread = std::thread([this, status] {
      while (!stop) {
        int c = ::accept(listener->fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~StatusServer() {
    stop = true;
    ::shutdown(listener->fd, SHUT_RDWR);
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::unique_ptr<HeldPort> listener;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST_F(Commands, NetworkProbeTakesTheFirstSuccessInOrder) {
  StatusServer failing(500), good(204);
  std::uint16_t closed = 0;
  {
    HeldPort p;
    closed = p.port;
  }
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  EXPECT_EQ(refused(call("check_network_cn")), "network probe unavailable: no thread pool");
  ctx_->desktop.blocking = std::make_shared<brelm::platform::BlockingPool>(commands::kDesktopBlockingThreads);
  ctx_->desktop.network_probe_timeout = std::chrono::milliseconds(5000);
  ctx_->desktop.network_probe_urls = {refused_url, failing.url(), good.url()};
  EXPECT_EQ(ok(call("check_network_cn")), true);
  ctx_->desktop.network_probe_urls = {refused_url, failing.url(), failing.url()};
  EXPECT_EQ(ok(call("check_network_cn")), false);
}

// ---- MCP proxy configuration ----

TEST(McpConfigParsing, NpxCommandsAndPackages) {
  for (std::string c : {"npx", " C:\\Program Files\\nodejs\\NPX.CMD ", "/usr/bin/npx", "npx.exe"}) {
    EXPECT_TRUE(commands::is_npx_command(c)) << c;
  }
  for (std::string c : {"npx-tool", "bunx", "", "xnpx"}) EXPECT_FALSE(commands::is_npx_command(c)) << c;

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> spec, name;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases{
      {{"-y", "chrome-devtools-mcp@latest"}, "chrome-devtools-mcp@latest", "chrome-devtools-mcp", {}},
      {{"-p", "a", "b", "--flag"}, "b", "b", {"--flag"}},
      {{"-y", "--", "pkg"}, std::nullopt, std::nullopt, {}},
      {{"--cache=c", "pkg@2", "y"}, "pkg@2", "pkg", {"y"}},
      {{"@scope/tool@latest", "--port", "1"}, "@scope/tool@latest", "@scope/tool", {"--port", "1"}},
      {{"@scope/tool"}, "@scope/tool", "@scope/tool", {}},
      {{}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto pkg = commands::npx_package(c.args);
    ASSERT_EQ(pkg.has_value(), c.spec.has_value());
    if (!pkg) continue;
    EXPECT_EQ(pkg->spec, *c.spec);
    EXPECT_EQ(pkg->name, *c.name);
    EXPECT_EQ(pkg->rest, c.rest);
  }
}

class McpConfig : public CommandHarness {
 protected:
  std::string prepare(const std::string& text) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), commands::prepare_mcp_proxy_config(*ctx_, text), boost::asio::use_future).get();
  }
  fs::path prefix() { return dir_ / "data" / "com.brelm.agent-desktop-client"; }
  void install(const std::string& name, const json& manifest, const std::vector<std::string>& files) {
    const fs::path pkg = prefix() / "node_modules" / name;
    fs::create_directories(pkg);
    std::ofstream(pkg / "package.json") << manifest.dump();
    for (const auto& f : files) {
      fs::create_directories((pkg / f).parent_path());
      std::ofstream(pkg / f) << "// entry\n";
    }
  }
};

TEST_F(McpConfig, InstalledNpxServersRunTheirEntryOnOurNode) {
  ctx_->npm.packages = test::prefix_packages(ctx_->environment);
  install("chrome-devtools-mcp", {{"name", "chrome-devtools-mcp"}, {"bin", {{"chrome-devtools-mcp", "build/index.js"}}}},
          {"build/index.js"});
  // The runtime list holds several folders; the node is found in the third. A folder whose name
  // the system refuses (longer than a name may be) is passed over like a missing one.
  fs::create_directories(dir_ / "rt2" / "node" / "bin");
  std::ofstream(dir_ / "rt2" / "node" / "bin" / "node") << "";
  set_env("BRELM_APP_RUNTIME_PATH",
          (dir_ / std::string(300, 'n')).string() + ":" + (dir_ / "rt1").string() + ":" + (dir_ / "rt2").string());

  const std::string text =
      R"({"mcpServers":{"chrome-devtools":{"command":"npx","args":["-y","chrome-devtools-mcp@latest","--headless"],"env":{"A":"1"}},)"
      R"("other":{"command":"uvx","args":["x"]}}})";
  const json out = json::parse(prepare(text));
  const json& server = out["mcpServers"]["chrome-devtools"];
  EXPECT_EQ(server["command"], (dir_ / "rt2" / "node" / "bin" / "node").string());
  EXPECT_EQ(server["args"],
            (json{(prefix() / "node_modules" / "chrome-devtools-mcp" / "build" / "index.js").string(), "--headless"}));
  EXPECT_EQ(server["env"], (json{{"A", "1"}}));
  EXPECT_EQ(out["mcpServers"]["other"], (json{{"command", "uvx"}, {"args", {"x"}}}));
}

TEST_F(McpConfig, TextComesBackUnchangedWhenNothingIsRewritten) {
  ctx_->npm.packages = test::prefix_packages(ctx_->environment);
  for (std::string text : {std::string(desktop_client::shell::kDefaultMcpProxyConfig),  // not installed, install not built
                           std::string("not json"), std::string(""), std::string(R"({ "mcpServers" : [] })"),
                           std::string(R"({"mcpServers": {"a": {"command": "npx", "args": ["-y", "--", "pkg"]}}})")}) {
    EXPECT_EQ(prepare(text), text);
  }
  // A manifest whose entry points outside its package is not followed, and there is no launcher.
  install("evil", {{"bin", "../../../../etc/passwd"}}, {});
  const std::string evil = R"({"mcpServers":{"e":{"command":"npx","args":["evil"]}}})";
  EXPECT_EQ(prepare(evil), evil);
}

}  // namespace
}  // namespace brelm::test
