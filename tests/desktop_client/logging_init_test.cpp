// Installs process-wide logging, each case in a process of its own.
#include <desktop_client/shell/logging.hpp>
#include <desktop_client/shell/repair_advice.hpp>

#include <platform/log_target.hpp>
#include <platform/text.hpp>

#include <gtest/gtest.h>

#include "../support/proc_file.hpp"
#include "../support/temp_dir.hpp"
#include "../support/test_role.hpp"
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;
using brelm::test::read_whole_file;
using namespace brelm::desktop_client::shell;
using brelm::platform::Environment;

namespace {


// Logging is installed once per process: each case installs it in a process of its own (a role
// of this test program started afresh), which reports what it saw, and the test program's own
// logging is left as it is.
constexpr const char* kRole = "InitLogging.InstallsForAnotherTestRole";
nlohmann::json installed(const std::string& which, const fs::path& root) {
  const std::string said = brelm::test::run_role(kRole, {{"CASE", which}, {"ROOT", root.string()}});
  auto seen = nlohmann::json::parse(said, nullptr, false);
  EXPECT_TRUE(seen.is_object()) << said;
  return seen.is_object() ? seen : nlohmann::json::object();
}

TEST(InitLogging, InstallsOnceAndFiltersAndFormatsFileLines) {
  const brelm::test::TempDir tmp("brelm-loginit");
  const fs::path root = tmp.path();
  const auto seen = installed("formats", root);
  EXPECT_EQ(seen.value("started", false), true);
  EXPECT_EQ(seen.value("file_log_on", false), true);
  EXPECT_EQ(seen.value("still_on", false), true);
  EXPECT_EQ(seen.value("again", true), false);  // once per process

  const std::string text = seen.value("file", "");
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // never colour codes in files
  std::regex info_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO brelm_agent: \[Store\] 中文 line 1\n)");
  std::regex debug_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG brelm_agent_core::service: \[FileServer stdout\] shown\n)");
  EXPECT_TRUE(std::regex_search(text, info_line)) << text;
  EXPECT_TRUE(std::regex_search(text, debug_line)) << text;
}

// Nothing turns logging off: where the log folder should be stands a file (or a FIFO, or a link to
// nowhere; a sudo run can leave a folder of root's), so the file log is left out with one line
// saying why and what to do, and the console goes on logging; the reason stays for read_logs. The
// folder's name holds a line break and a bidirectional control: still one line, whose command
// names that very folder.
TEST(InitLogging, AnUnusableLogFolderLeavesTheFileLogOutAndTheConsoleOn) {
  const brelm::test::TempDir tmp("brelm-loginit-off");
  const fs::path root = tmp.path();
  const fs::path state = root / "st\nate\u202e";
  fs::create_directories(state / "brelm-agent");
  const fs::path logs = state / "brelm-agent" / "logs";
  std::ofstream(logs) << "a file where the log folder belongs";

  const auto seen = installed("folder off", state);
  EXPECT_EQ(seen.value("started", false), true);
  const std::string console = seen.value("console", "");
  const std::string said =
      "[Logger] 无法写入日志文件，本次运行的日志只输出到控制台: " + brelm::platform::escape_for_log(logs.string());
  const auto at = console.find(said);
  ASSERT_NE(at, std::string::npos) << console;
  const std::string line = console.substr(at, console.find('\n', at) - at);
  EXPECT_NE(line.find("不是文件夹，可在终端运行: mv " + shell_quote(logs.string()) + " " +
                      shell_quote(logs.string() + ".old")),
            std::string::npos)
      << console;
  EXPECT_FALSE(brelm::platform::contains_control(line)) << line;
  EXPECT_EQ(console.find("[Logger]", at + 1), std::string::npos) << "one line: " << console;
  EXPECT_NE(console.find("[Store] 之后的一行"), std::string::npos) << console;
  ASSERT_TRUE(seen.contains("off") && seen["off"].is_string()) << seen;
  EXPECT_NE(seen["off"].get<std::string>().find(logs.string()), std::string::npos) << seen["off"];
  EXPECT_EQ(read_whole_file(logs), "a file where the log folder belongs");
}

// The role the tests above start: logging installed as CASE says, with ROOT its state folder
// ("formats": under ROOT/state, file only; "folder off": ROOT itself, the console captured).
TEST(InitLogging, InstallsForAnotherTestRole) {
  const auto which = brelm::test::role_var("CASE");
  const auto root = brelm::test::role_var("ROOT");
  if (!which || !root) GTEST_SKIP() << "run by another test only";
  nlohmann::json seen;
  if (*which == "formats") {
    LoggerConfig config;
    config.log_to_console = false;
    const auto today = std::chrono::system_clock::now();
    config.clock = [today] { return today; };
    Environment state{{"XDG_STATE_HOME", (fs::path(*root) / "state").string()},
                      {"LOG_FILTER", "info,brelm_agent_core::service=debug"}};
    auto started = init_logging(config, state);
    seen["started"] = started.has_value();
    seen["file_log_on"] = started && started->file_log_off == std::nullopt;
    seen["still_on"] = file_log_off() == std::nullopt;
    seen["again"] = init_logging(config, state).has_value();
    spdlog::info("[Store] 中文 line {}", 1);
    spdlog::debug("hidden debug");
    brelm::platform::target_logger("brelm_agent_core::service")->debug("[FileServer stdout] shown");
    brelm::platform::target_logger("brelm_agent_core::other")->debug("hidden other");
    flush_log_files();
    seen["file"] = read_whole_file(fs::path(*root) / "state" / "brelm-agent" / "logs" / log_file_name("brelm-agent", today));
  } else {
    testing::internal::CaptureStdout();
    seen["started"] = start_logging(LoggerConfig{}, Environment{{"XDG_STATE_HOME", *root}, {"NO_COLOR", "1"}});
    spdlog::info("[Store] 之后的一行");
    spdlog::default_logger()->flush();
    seen["console"] = testing::internal::GetCapturedStdout();
    const auto off = file_log_off();
    seen["off"] = off ? nlohmann::json(*off) : nlohmann::json();
  }
  // Texts as they are, whatever bytes they hold.
  brelm::test::report_to_starter(seen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace
