// Installs process-wide logging, so it has an executable of its own.
#include <desktop_client/shell/logging.hpp>

#include <platform/log_target.hpp>

#include <gtest/gtest.h>

#include "../support/proc_file.hpp"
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


TEST(InitLogging, FailsWithoutInstallingThenInstallsOnceAndFiltersAndFormatsFileLines) {
  const fs::path root = fs::temp_directory_path() / ("brelm-loginit-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "file") << "x";

  LoggerConfig bad;
  bad.log_dir = root / "file" / "logs";  // below a file: cannot be made
  bad.log_to_console = false;
  auto failed = init_logging(bad, Environment{});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("file"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_logging(bad, Environment{}));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[Logger] Failed to initialize logger: ", 0), 0u);

  LoggerConfig config;
  config.log_to_console = false;
  const auto today = std::chrono::system_clock::now();
  config.clock = [today] { return today; };
  Environment state{{"XDG_STATE_HOME", (root / "state").string()},
                    {"LOG_FILTER", "info,brelm_agent_core::service=debug"}};
  ASSERT_TRUE(init_logging(config, state));
  EXPECT_FALSE(init_logging(config, state));  // once per process

  spdlog::info("[Store] 中文 line {}", 1);
  spdlog::debug("hidden debug");
  brelm::platform::target_logger("brelm_agent_core::service")->debug("[FileServer stdout] shown");
  brelm::platform::target_logger("brelm_agent_core::other")->debug("hidden other");
  flush_log_files();

  const fs::path file = root / "state" / "brelm-agent" / "logs" / log_file_name("brelm-agent", today);
  const auto text = read_whole_file(file);
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // never colour codes in files
  std::regex info_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO brelm_agent: \[Store\] 中文 line 1\n)");
  std::regex debug_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG brelm_agent_core::service: \[FileServer stdout\] shown\n)");
  EXPECT_TRUE(std::regex_search(text, info_line)) << text;
  EXPECT_TRUE(std::regex_search(text, debug_line)) << text;
  EXPECT_EQ(dropped_log_lines(), 0u);
  fs::remove_all(root);
}

}  // namespace
