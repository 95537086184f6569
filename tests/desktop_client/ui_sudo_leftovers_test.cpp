// The real program after what a run with sudo, a chmod or any of the user's processes leave in its
// folders: hard links from the user's files, files of mode 000, folders of root's, a file where a
// folder belongs, a data folder the user shut. One table over these plantings against each place
// the program keeps a file: the old instance lock's name, the tray icon, the day's log, the
// preflight probe and the settings store.
// The program runs as an ordinary user (root reads a file of mode 000), starts whatever it finds,
// writes through no link, keeps logging, and says on the page what it cannot read and what to do.
#include "support/driven_program.hpp"

#include <desktop_client/shell/log_files.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

enum class Planting { HardLinks, Mode000, RootsFolders, FilesForFolders, DataFolder000, DataFolder0500 };

struct Row {
  const char* name;
  Planting planting;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SudoLeftovers : public brelm::test::DrivenProgramTest, public ::testing::WithParamInterface<Row> {
 protected:
  fs::path logs() const { return tmp_.path() / "state" / "brelm-agent" / "logs"; }
  fs::path day_file() const {
    return logs() / brelm::desktop_client::shell::log_file_name("brelm-agent", std::chrono::system_clock::now());
  }
  fs::path icon() const { return runtime_ / "brelm-agent" / "brelm-agent.svg"; }
  fs::path workspace() const { return data_dir() / "workspace"; }
  fs::path documents() const { return tmp_.path() / "documents"; }

  static void write(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0600)) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, mode, fs::perm_options::replace);
  }
  // A file of the user's elsewhere, and a second name for it where the program keeps `at`.
  void link_users_file(const fs::path& at, const std::string& name, const std::string& text) {
    write(documents() / name, text);
    fs::create_directories(at.parent_path());
    fs::create_hard_link(documents() / name, at);
    users_files_.emplace_back(documents() / name, text);
  }
  // The settings of a finished setup, whose workspace lies in the data folder.
  json settings() {
    json store = completed_store();
    store["setup.workspace_dir"] = workspace().string();
    return store;
  }
  json settings_now_;  // what the planted store holds

  std::string view() {
    const json v = eval("document.querySelector('[data-testid=app-view]')?.dataset.view ?? ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // The page says that the store cannot be read, with the command that mends it, and stays there:
  // no wizard, and no save reaches the file.
  void expect_store_said(const std::string& command) {
    const std::string shown = wait_testid("store-unreadable");
    ASSERT_FALSE(shown.empty()) << program_log();
    EXPECT_EQ(view(), "store-unreadable") << page_text();
    EXPECT_EQ(text_of(wait_testid("store-unreadable-command")), command) << page_text();
    EXPECT_NE(page_text().find("设置文件无法读取"), std::string::npos) << page_text();
    const json set = run(
        "window.brelm.invoke('plugin:store|set', {path: 'brelm_store.bin', key: 'setup.completed', value: false})"
        "  .then(() => done('set'), (e) => done('refused: ' + e.message));");
    EXPECT_TRUE(set.is_string() && set.get<std::string>().starts_with("refused: ")) << set;
    screenshot(std::string("sudo-leftovers-") + GetParam().name);
  }
  // read_logs says in words that this run writes no log file.
  void expect_no_log_file_said() {
    const json answer = run("window.brelm.invoke('read_logs', {count: 5}).then(done, (e) => done('refused: ' + e.message));");
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("本次运行没有写入日志文件"), std::string::npos) << answer;
  }
  // The console logs from the start on, whatever became of the log file.
  void expect_console_logging() {
    EXPECT_TRUE(wait_until([&] { return program_log().find("[Window] 页面已加载") != std::string::npos; }))
        << program_log();
  }
  json preflight() {
    return run("window.brelm.invoke('preflight_check').then(done, (e) => done('refused: ' + e.message));");
  }
  static json workspace_check(const json& answer) {
    if (!answer.is_object()) return json();
    for (const auto& c : answer["checks"]) {
      if (c["id"] == "dir_工作区") return c;
    }
    return json();
  }
  void expect_users_files_unchanged() {
    for (const auto& [file, text] : users_files_) {
      EXPECT_EQ(brelm::test::read_file(file), text) << "written through its second name: " << file;
    }
  }

  std::vector<std::pair<fs::path, std::string>> users_files_;
};

TEST_P(SudoLeftovers, TheProgramStartsKeepsLoggingWritesThroughNoLinkAndSaysWhatItCannotRead) {
  const bool root = ::geteuid() == 0;
  as_ordinary_user_ = true;
  const std::string icon_text = "<svg planted/>";
  std::vector<fs::path> roots;  // what stays root's
  settings_now_ = settings();
  switch (GetParam().planting) {
    case Planting::HardLinks: {
      // Second names, in the program's folders, for files of the user's elsewhere: none of them
      // may change, while the program runs as usual on the settings it reads.
      link_users_file(data_dir() / "instance.lock", "lock.txt", "the user's notes\n");
      link_users_file(icon(), "icon.txt", "the user's drawing\n");
      link_users_file(day_file(), "log.txt", "the user's diary\n");
      link_users_file(workspace() / ".brelm_preflight_test", "probe.txt", "the user's draft\n");
      link_users_file(store_file(), "settings-copy.json", settings_now_.dump());
      break;
    }
    case Planting::Mode000: {
      write(data_dir() / "instance.lock", "", fs::perms::none);
      write(icon(), icon_text, fs::perms::none);
      write(day_file(), "an earlier line\n", fs::perms::none);
      write(workspace() / ".brelm_preflight_test", "test", fs::perms::none);
      write(store_file(), settings_now_.dump(), fs::perms::none);
      break;
    }
    case Planting::RootsFolders: {
      if (!root) GTEST_SKIP() << "only root can leave folders of root's";
      // What `sudo brelm-agent` leaves: the data folder with the store, and the log folder with a
      // day's file, all root's.
      write(store_file(), settings_now_.dump());
      fs::create_directories(workspace());
      write(day_file(), "root's line\n", fs::perms(0644));
      for (const auto& folder : {data_dir(), logs().parent_path(), logs()}) {
        fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
      }
      roots = {data_dir(), logs().parent_path()};
      break;
    }
    case Planting::FilesForFolders: {
      write(data_dir(), "a file where the data folder belongs\n");
      write(logs(), "a file where the log folder belongs\n");
      fs::create_directories(icon());
      break;
    }
    case Planting::DataFolder000:
    case Planting::DataFolder0500: {
      write(store_file(), settings_now_.dump());
      break;
    }
  }
  ASSERT_NO_FATAL_FAILURE(hand_to_program_user(roots));
  const auto shut = GetParam().planting == Planting::DataFolder000 ? fs::perms::none : fs::perms(0500);
  if (GetParam().planting == Planting::DataFolder000 || GetParam().planting == Planting::DataFolder0500) {
    fs::permissions(data_dir(), shut, fs::perm_options::replace);
  }
  ASSERT_NO_FATAL_FAILURE(start_program());
  wait_testid("app-view");
  expect_console_logging();
  // The program runs as the ordinary user (the driver's one child).
  const auto children = brelm::test::children_of(driver_->pid());
  ASSERT_EQ(children.size(), 1u);
  struct stat proc {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(children.front())).c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, program_uid());
  if (root) {
    EXPECT_NE(program_uid(), 0u);
  }

  switch (GetParam().planting) {
    case Planting::HardLinks: {
      // The settings were read through the second name: the main window, not the wizard.
      wait_testid("main-window");
      // The old lock file's name takes no part in the lock: left as it is.
      EXPECT_EQ(fs::hard_link_count(data_dir() / "instance.lock"), 2u);
      EXPECT_EQ(workspace_check(preflight())["status"], "Pass");
      // The main window's start saves the store (config.version): by a fresh file renamed over it.
      EXPECT_TRUE(wait_until([&] { return read_store().value("config.version", "") == "1"; })) << read_store();
      EXPECT_TRUE(wait_until([&] {
        return brelm::test::read_file(day_file()).find("有多个硬链接") != std::string::npos;
      })) << brelm::test::read_file(day_file());
      const json lines = run("window.brelm.invoke('read_logs', {count: 5}).then(done, (e) => done('refused: ' + e.message));");
      EXPECT_TRUE(lines.is_array() && !lines.empty()) << lines;
      EXPECT_NE(brelm::test::read_file(icon()).find("<svg"), std::string::npos);
      expect_users_files_unchanged();
      break;
    }
    case Planting::Mode000: {
      ASSERT_NO_FATAL_FAILURE(expect_store_said("chmod 600 '" + store_file().string() + "'"));
      EXPECT_EQ(fs::status(store_file()).permissions() & fs::perms::all, fs::perms::none);
      EXPECT_EQ(json::parse(brelm::test::read_file(store_file())), settings_now_);
      // A file of mode 000 at the old lock file's name is no reason to end: this start is the one
      // program, and the file is left as it is.
      EXPECT_EQ(fs::status(data_dir() / "instance.lock").permissions() & fs::perms::all, fs::perms::none);
      EXPECT_NE(program_log().find("没有读写权限（权限 000）"), std::string::npos) << program_log();
      EXPECT_TRUE(wait_until([&] { return brelm::test::read_file(icon()).find("<svg") != std::string::npos &&
                                          brelm::test::read_file(icon()) != icon_text; }));
      EXPECT_TRUE(wait_until([&] {
        return brelm::test::read_file(day_file()).find("[Logger] 日志文件不可用（") != std::string::npos;
      })) << brelm::test::read_file(day_file());
      EXPECT_EQ(workspace_check(preflight())["status"], "Pass");
      const json lines = run("window.brelm.invoke('read_logs', {count: 5}).then(done, (e) => done('refused: ' + e.message));");
      EXPECT_TRUE(lines.is_array() && !lines.empty()) << lines;
      break;
    }
    case Planting::RootsFolders: {
      // What an older version's run with sudo left: every such place in one command.
      const std::string data = "'" + data_dir().string() + "'";
      const std::string state = "'" + logs().parent_path().string() + "'";
      ASSERT_NO_FATAL_FAILURE(expect_store_said("sudo chown -R nobody: " + data + " " + state));
      EXPECT_EQ(json::parse(brelm::test::read_file(store_file())), settings_now_);
      const std::string said = "[Logger] 无法写入日志文件，本次运行的日志只输出到控制台: ";
      EXPECT_NE(program_log().find(said), std::string::npos) << program_log();
      EXPECT_NE(program_log().find("sudo chown -R nobody: " + state + " " + data), std::string::npos) << program_log();
      expect_no_log_file_said();
      EXPECT_EQ(brelm::test::read_file(day_file()), "root's line\n");
      // The data folder refused, the preflight says so in words.
      const json checked = preflight();
      EXPECT_TRUE(checked.is_string() || workspace_check(checked)["status"] == "Fail") << checked;
      break;
    }
    case Planting::FilesForFolders: {
      ASSERT_NO_FATAL_FAILURE(expect_store_said("mv '" + data_dir().string() + "' '" + data_dir().string() + ".old'"));
      EXPECT_EQ(brelm::test::read_file(data_dir()), "a file where the data folder belongs\n");
      EXPECT_NE(program_log().find("[Logger] 无法写入日志文件，本次运行的日志只输出到控制台: "), std::string::npos)
          << program_log();
      EXPECT_NE(program_log().find("mv '" + logs().string() + "' '" + logs().string() + ".old'"), std::string::npos)
          << program_log();
      expect_no_log_file_said();
      EXPECT_EQ(brelm::test::read_file(logs()), "a file where the log folder belongs\n");
      EXPECT_TRUE(wait_until([&] { return fs::is_regular_file(fs::symlink_status(icon())); }));
      const json checked = preflight();
      EXPECT_TRUE(checked.is_string() || workspace_check(checked)["status"] == "Fail") << checked;
      break;
    }
    case Planting::DataFolder000:
    case Planting::DataFolder0500: {
      // The program runs (its lock then lies in the runtime folder) and says what mends the
      // folder; the folder and the store stay as they are.
      ASSERT_NO_FATAL_FAILURE(expect_store_said("chmod 700 '" + data_dir().string() + "'"));
      EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, shut);
      EXPECT_EQ(json::parse(brelm::test::read_file(store_file())), settings_now_);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Plantings, SudoLeftovers,
                         ::testing::Values(Row{"HardLinks", Planting::HardLinks}, Row{"Mode000", Planting::Mode000},
                                           Row{"RootsFolders", Planting::RootsFolders},
                                           Row{"FilesForFolders", Planting::FilesForFolders},
                                           Row{"DataFolder000", Planting::DataFolder000},
                                           Row{"DataFolder0500", Planting::DataFolder0500}),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
