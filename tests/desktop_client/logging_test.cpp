#include <desktop_client/shell/logging.hpp>
#include <platform/text.hpp>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/proc_file.hpp"
#include "../support/temp_dir.hpp"
#include <spdlog/logger.h>

#include <csignal>
#include <cstdio>
#include <regex>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brelm::test::read_whole_file;
using namespace brelm::desktop_client::shell;
using namespace std::chrono;
using spdlog::level::level_enum;

namespace {

system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}


TEST(LogFilter, ParsesDirectivesOrRefusesTheWholeText) {
  using spdlog::level::debug;
  using spdlog::level::info;
  using spdlog::level::off;
  using spdlog::level::trace;
  using spdlog::level::warn;
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::pair<const char*, level_enum>> levels;  // target -> level it gets
  };
  const std::vector<Case> cases = {
      {"debug", true, {{"brelm_agent", debug}, {"brelm_agent_core::service", debug}}},
      {"", true, {{"brelm_agent", off}, {"x", off}}},
      {",,info,", true, {{"x", info}}},
      {"WARN,brelm_agent_core=debug", true,
       {{"brelm_agent", warn}, {"brelm_agent_core", debug}, {"brelm_agent_core::service", debug},
        {"brelm_agent_core_extra", warn}}},
      {"brelm_agent_core::service=trace,brelm_agent_core=error", true,
       {{"brelm_agent_core::service", trace}, {"brelm_agent_core::other", spdlog::level::err}, {"x", off}}},
      {"brelm_agent_core", true, {{"brelm_agent_core", trace}, {"brelm_agent", off}}},
      {"info,brelm=loud", false, {}},
      {"info,=debug", false, {}},
      {"info,a b", false, {}},
      {"verbose", true, {{"verbose", trace}}},  // a bare word is a target
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.valid) << c.text;
    if (!f) continue;
    for (const auto& [target, level] : c.levels) EXPECT_EQ(f->level_for(target), level) << c.text << " / " << target;
  }
}

TEST(LogFilter, EnvironmentGivesTheFilterOrTheDefault) {
  using brelm::platform::Environment;
  const std::vector<std::pair<Environment, level_enum>> cases = {
      {Environment{}, spdlog::level::info},
      {Environment{{"LOG_FILTER", "debug"}}, spdlog::level::debug},
      {Environment{{"LOG_FILTER", ""}}, spdlog::level::off},
      {Environment{{"LOG_FILTER", "debug,x=nonsense"}}, spdlog::level::info},
      {Environment{{"LOG_FILTER", "debug\xff"}}, spdlog::level::info},
  };
  for (const auto& [env, level] : cases) {
    EXPECT_EQ(LogFilter::from_env(env, spdlog::level::info).level_for("brelm_agent"), level);
  }
}

TEST(LogFiles, NamedByUtcDate) {
  EXPECT_EQ(log_file_name("brelm-agent", utc(2025, 5, 1, 8, 30, 0)), "brelm-agent.log.2025-05-01");
  EXPECT_EQ(log_file_name("brelm-agent", utc(2025, 12, 31, 23, 59, 59)), "brelm-agent.log.2025-12-31");
  EXPECT_EQ(log_file_name("app", utc(2026, 1, 1, 0, 0, 0)), "app.log.2026-01-01");
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "logs";  // made by the test that needs it
  }
  brelm::test::TempDir tmp_{"brelm-logs"};
  fs::path dir_;
};

TEST_F(LogDir, AppenderRollsOverAtUtcMidnightAppendsToExistingFilesAndCreatesFolders) {
  const auto before = utc(2025, 5, 1, 23, 59, 59);
  const auto after = utc(2025, 5, 2, 0, 0, 1);
  const fs::path nested = dir_ / "a" / "b";
  fs::create_directories(nested);
  std::ofstream(nested / "brelm-agent.log.2025-05-01") << "old\n";
  {
    DailyFileAppender appender(nested, "brelm-agent", [&] { return before; });
    ASSERT_TRUE(appender.open_today());
    appender.append(before, "one\n");
    appender.append(after, "two\n");
    appender.append(before, "late\n");  // a line stamped with the old day goes to the old file
    appender.flush();
  }
  EXPECT_EQ(read_whole_file(nested / "brelm-agent.log.2025-05-01"), "old\none\nlate\n");
  EXPECT_EQ(read_whole_file(nested / "brelm-agent.log.2025-05-02"), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat((nested / "brelm-agent.log.2025-05-02").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Folders removed behind the appender's back are made again on the next open.
  DailyFileAppender late(dir_ / "gone", "x", [&] { return before; });
  fs::remove_all(dir_ / "gone");
  late.append(after, "z\n");
  late.flush();
  EXPECT_EQ(read_whole_file(dir_ / "gone" / "x.log.2025-05-02"), "z\n");
}

// A full disk (here: the file size limit, which cuts a write short just as a full disk does) never
// leaves a piece of a line in the file, also not inside a character; the lines lost are counted,
// and the first write that works again says how many, on a line of its own.
TEST_F(LogDir, AFullDiskLeavesOnlyWholeLinesAndTheLogSaysHowManyWereLost) {
  struct SizeLimit {
    rlimit before{};
    void (*handler)(int) = nullptr;
    SizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &before);
      handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending us
    }
    void set(rlim_t bytes) const {
      rlimit now = before;
      now.rlim_cur = std::min(bytes, before.rlim_max);
      ::setrlimit(RLIMIT_FSIZE, &now);
    }
    ~SizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  } limit;
  const auto now = utc(2025, 5, 1, 8, 0, 0);
  fs::create_directories(dir_);
  const fs::path file = dir_ / "brelm-agent.log.2025-05-01";
  DailyFileAppender appender(dir_, "brelm-agent", [&] { return now; });
  ASSERT_TRUE(appender.open_today());
  appender.append(now, "first 保存 store 文件\n");
  appender.flush();
  const std::string before = read_whole_file(file);
  ASSERT_EQ(before, "first 保存 store 文件\n");

  // Room for ten more bytes: the next line would stop inside "保".
  limit.set(before.size() + 10);
  appender.append(now, "lost 保存 store 文件 one\n");
  appender.append(now, "lost two\n");
  appender.flush();
  EXPECT_EQ(read_whole_file(file), before);
  appender.append(now, "lost three\n");
  appender.flush();  // the note itself does not fit either
  EXPECT_EQ(read_whole_file(file), before);
  EXPECT_EQ(appender.lost_lines(), 3u);

  limit.set(RLIM_INFINITY);
  appender.append(now, "after 保存\n");
  appender.flush();
  const std::string text = read_whole_file(file);
  EXPECT_TRUE(brelm::platform::is_valid_utf8(text)) << text;
  EXPECT_EQ(text, before + "2025-05-01T08:00:00.000000Z  WARN brelm_agent: [Logger] 日志文件写入失败，有 3 行日志未能写入\n"
                           "after 保存\n");
  EXPECT_EQ(appender.lost_lines(), 0u);
}

// What stands under the day's file name that is not a regular file of ours with one name (a
// FIFO, which an open for writing would wait on for good, a link, which would send the lines
// elsewhere, or a hard link from a user's file, which the lines would be appended to) is moved
// aside at once, at the start as at a day's rollover, and the lines go to a fresh file that says
// so first.
TEST_F(LogDir, AFifoOrALinkInPlaceOfTheDayFileIsSetAsideAtOnce) {
  const auto day1 = utc(2025, 5, 1, 23, 59, 59);
  const auto day2 = utc(2025, 5, 2, 0, 0, 1);
  enum class Planted { Fifo, Link, HardLink };
  struct Case {
    const char* what;
    bool at_start;  // planted before the start, else for the next day
    Planted kind;
  };
  for (const Case c : {Case{"fifo at the start", true, Planted::Fifo}, Case{"fifo at the rollover", false, Planted::Fifo},
                       Case{"link at the start", true, Planted::Link}, Case{"link at the rollover", false, Planted::Link},
                       Case{"hard link at the start", true, Planted::HardLink},
                       Case{"hard link at the rollover", false, Planted::HardLink}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path elsewhere = dir_ / "elsewhere";
    std::ofstream(elsewhere) << "";
    const fs::path planted = dir_ / (c.at_start ? "x.log.2025-05-01" : "x.log.2025-05-02");
    switch (c.kind) {
      case Planted::Link: fs::create_symlink(elsewhere, planted); break;
      case Planted::HardLink: fs::create_hard_link(elsewhere, planted); break;
      case Planted::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
    }
    const auto when = c.at_start ? day1 : day2;
    DailyFileAppender appender(dir_, "x", [&] { return day1; });
    auto done = std::async(std::launch::async, [&] {
      auto opened = appender.open_today();
      appender.append(when, "line\n");
      appender.flush();
      return opened.has_value();
    });
    const bool ended = brelm::test::eventually([&] { return done.wait_for(0s) == std::future_status::ready; },
                                               std::chrono::seconds(30));
    if (!ended) {
      // Let the open that waits on the FIFO go, so that the test ends.
      const int reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
      done.wait();
      if (reader >= 0) ::close(reader);
    }
    ASSERT_TRUE(ended) << "the open waited on the FIFO";
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
    const std::string text = read_whole_file(planted);
    EXPECT_NE(text.find("[Logger] 日志文件不可用（"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("line\n")) << text;
    EXPECT_EQ(read_whole_file(elsewhere), "");
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      aside += entry.path().filename().string().starts_with(planted.filename().string() + ".unreadable-");
    }
    EXPECT_EQ(aside, 1u);
  }
}

// A writer stuck in a write never holds the program's end: the drain and the writer's end are
// bounded.
TEST(LineQueue, TheDrainAndTheEndAreBounded) {
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    LineQueueWriter writer(
        8,
        [gate, started](system_clock::time_point, std::string_view) {
          *started = true;
          gate.wait();
        },
        {}, 200ms);
    ASSERT_TRUE(writer.push({}, "a"));
    while (!*started) std::this_thread::yield();
    const auto before = steady_clock::now();
    EXPECT_FALSE(writer.drain(200ms));
    EXPECT_LT(steady_clock::now() - before, 10s);
  }  // the end leaves the stuck thread behind
  release->set_value();
}

TEST(LineQueue, WritesInOrderAndDropsNewLinesWhenFull) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::vector<std::string> written;
  std::atomic<bool> first_started{false};
  LineQueueWriter writer(
      3,
      [&](system_clock::time_point, std::string_view line) {
        first_started = true;
        gate.wait();  // the file is stuck: lines pile up in the queue
        written.emplace_back(line);
      },
      {});
  ASSERT_TRUE(writer.push({}, "a"));
  while (!first_started) std::this_thread::yield();
  EXPECT_TRUE(writer.push({}, "b"));
  EXPECT_TRUE(writer.push({}, "c"));
  EXPECT_TRUE(writer.push({}, "d"));
  EXPECT_FALSE(writer.push({}, "e"));  // queue full: dropped, the caller is not held up
  EXPECT_EQ(writer.dropped(), 1u);
  release.set_value();
  writer.drain();
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace

namespace {

std::string console_line(const brelm::platform::Environment& env, bool with_location) {
  std::FILE* f = std::tmpfile();
  auto sink = make_console_sink(env, f);
  spdlog::logger logger("brelm_agent_core::service", sink);
  if (with_location) {
    logger.log(spdlog::source_loc{"/src/x/helper.cpp", 42, "f"}, spdlog::level::warn, "msg {}", 7);
  } else {
    logger.info("plain");
  }
  logger.flush();
  std::rewind(f);
  std::string out(4096, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

TEST(ConsoleOutput, FullLayoutWithColourUnlessNoColorIsSet) {
  using brelm::platform::Environment;
  const std::regex layout(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\x1b\[[0-9;]*m)* WARN(\x1b\[m)? \d{2,} brelm_agent_core::service: helper\.cpp:42: msg 7\n$)");
  const std::vector<std::pair<Environment, bool>> cases = {
      {Environment{}, true}, {Environment{{"NO_COLOR", ""}}, true}, {Environment{{"NO_COLOR", "1"}}, false}};
  for (const auto& [env, coloured] : cases) {
    auto line = console_line(env, true);
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    EXPECT_EQ(line.find('\x1b') != std::string::npos, coloured) << line;
  }
  EXPECT_TRUE(std::regex_match(console_line(Environment{{"NO_COLOR", "1"}}, false),
                               std::regex(R"(^\S+  INFO \d{2,} brelm_agent_core::service: plain\n$)")));
}

}  // namespace
