// The window around the page in the real program: where the page may send the user, what it is
// told about an unreadable settings file, and the tray's answer on a desktop without a tray host.
#include "support/desktop_support.hpp"
#include "support/driven_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Window = brelm::test::DrivenProgramTest;

TEST_F(Window, OnlyALinkTheUserClicksOpensOutside) {
  // The user's browser is a recorder: every address it is handed goes into a file.
  const fs::path opened = tmp_.path() / "opened.txt";
  const fs::path opener = tmp_.path() / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(start_program(std::nullopt, json{{"urlOpener", opener.string()}}));
  wait_testid("app-view");
  const std::string outside = "http://127.0.0.1:" + std::to_string(brelm::test::free_tcp_port());

  // A frame, a refresh, a posted form (even one the user submits): none of them leaves the
  // program, each is blocked where it is.
  eval("(() => { const f = document.createElement('iframe'); f.src = '" + outside + "/frame';"
       " document.body.appendChild(f); return true; })()");
  eval("(() => { const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
       " m.content = '0;url=" + outside + "/refresh'; document.head.appendChild(m); return true; })()");
  eval("(() => { const f = document.createElement('form'); f.method = 'post'; f.action = '" + outside + "/form';"
       " const b = document.createElement('button'); b.type = 'submit'; b.textContent = 'send';"
       " b.dataset.testid = 'probe-submit'; f.appendChild(b); document.body.appendChild(f); return true; })()");
  click(wait_testid("probe-submit"));
  for (const char* path : {"/frame", "/refresh", "/form"}) {
    EXPECT_TRUE(wait_until([&] { return program_log().find("[Window] 已阻止导航: " + outside + path) != std::string::npos; }))
        << path << "\n" << program_log();
  }
  EXPECT_EQ(page_url(), "brelm://app/index.html");

  // A link the user clicks opens in the browser, in a new window or in this one.
  eval("(() => { for (const [id, target] of [['probe-link-new', '_blank'], ['probe-link', '']]) {"
       " const a = document.createElement('a'); a.href = '" + outside + "/' + id; a.target = target;"
       " a.textContent = id; a.dataset.testid = id; a.style.display = 'block'; document.body.prepend(a); } return true; })()");
  click(wait_testid("probe-link-new"));
  click(wait_testid("probe-link"));
  ASSERT_TRUE(wait_until([&] {
    const auto text = brelm::test::read_file(opened);
    return text.find("/probe-link-new\n") != std::string::npos && text.find("/probe-link\n") != std::string::npos;
  })) << brelm::test::read_file(opened) << program_log();
  EXPECT_EQ(brelm::test::read_file(opened), outside + "/probe-link-new\n" + outside + "/probe-link\n");
  EXPECT_EQ(page_url(), "brelm://app/index.html");
}

TEST_F(Window, UnreadableSettingsFileIsNamedOnThePage) {
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(store_file()) << R"({"auth.saved_key": "abcdefghijklmnop", )";
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string notice = wait_testid("store-notice");
  const std::string text = text_of(notice);
  EXPECT_NE(text.find("设置文件无法读取"), std::string::npos) << text;
  EXPECT_NE(text.find(store_file().string() + ".unreadable-"), std::string::npos) << text;
  EXPECT_TRUE(wait_until([&] { return eval("document.querySelector('[data-testid=app-view]')?.dataset.view") == "wizard"; }));

  // In the 960x640 window the notice hides nothing: the wizard starts below it, its title and its
  // 依赖安装 view are the topmost elements where they stand, and only the wizard's own area
  // scrolls, not the document (no margin around the views).
  const std::string title = wait_text("依赖安装");
  ASSERT_FALSE(title.empty()) << page_text();
  EXPECT_EQ(eval("[window.innerWidth, window.innerHeight]"), json::array({960, 640}));
  const json layout = eval(
      "(() => { const notice = document.querySelector('[data-testid=store-notice]').getBoundingClientRect();"
      " const view = document.querySelector('[data-testid=app-view]').getBoundingClientRect();"
      " const uncovered = (el) => { const r = el.getBoundingClientRect();"
      "   const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
      "   return !!top && (el.contains(top) || top.contains(el)); };"
      " const heading = [...document.querySelectorAll('h3, h4')];"
      " return {below: view.top >= notice.bottom, headings: heading.map((h) => h.innerText),"
      "  uncovered: heading.map(uncovered), scroll: document.documentElement.scrollHeight - window.innerHeight}; })()");
  EXPECT_TRUE(layout["below"].get<bool>()) << layout;
  EXPECT_EQ(layout["headings"], json::array({"Brelm Agent", "依赖安装"})) << layout;
  EXPECT_EQ(layout["uncovered"], json::array({true, true})) << layout;
  EXPECT_EQ(layout["scroll"], 0) << layout;
  screenshot("window-store-notice");
}

TEST_F(Window, TrayAnswersUnavailableWithoutAHostAndTheWindowHasItsIcon) {
  // No session bus here, so no StatusNotifier host: the indicator is seen by nobody.
  ASSERT_NO_FATAL_FAILURE(start_program());
  wait_testid("app-view");
  const json tray = run("window.brelm.invoke('tray_status').then(done, (e) => done(String(e)));");
  EXPECT_EQ(tray["available"], false) << tray;
  const auto icons = brelm::test::x_window_icons(xvfb_.display(), "Brelm Agent");
  EXPECT_FALSE(icons.empty());
}

// The folder picker of the settings page says what it picks (where it opens is the command's,
// tested with the commands; the screenshot shows it in the workspace folder, not on "Recent").
TEST_F(Window, TheFolderPickerSaysWhatItPicks) {
  json store = completed_store();
  ASSERT_NO_FATAL_FAILURE(start_program(store));
  open_page("settings");
  click(wait_testid("settings-edit"));
  click(wait_testid("settings-pick"));
  EXPECT_TRUE(wait_until([&] { return brelm::test::x_window_state(xvfb_.display(), "选择工作目录").viewable; }))
      << program_log();
  if (::access("/usr/bin/import", X_OK) == 0) {
    fs::create_directories(fs::path(BRELM_ARTIFACTS_DIR) / "ui");
    brelm::test::Child shot({"/usr/bin/import", "-display", xvfb_.display(), "-window", "root",
                             (fs::path(BRELM_ARTIFACTS_DIR) / "ui" / "window-folder-picker.png").string()},
                            brelm::test::base_env({}), tmp_.path() / "import.log");
    EXPECT_TRUE(shot.wait(brelm::test::kReady));
  }
}

// One folder picker at a time: requests while it is open (a second click, Enter on the focused
// button) open no second one and get its answer, here the close of the picker (no folder).
TEST_F(Window, OnlyOneFolderPickerOpensAtATime) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  open_page("settings");
  click(wait_testid("settings-edit"));
  click(wait_testid("settings-pick"));
  ASSERT_TRUE(wait_until([&] { return brelm::test::x_window_state(xvfb_.display(), "选择工作目录").viewable; }))
      << program_log();
  eval("(window.__picks = [], 1)");
  for (int i = 0; i < 2; ++i) {
    eval("(window.brelm.invoke('dialog_select_directory').then((v) => window.__picks.push(v),"
         " (e) => window.__picks.push('refused: ' + e)), 1)");
  }
  const auto joined = [&] {
    const std::string log = program_log();
    const std::string line = "[Window] 目录选择框已打开，不再打开第二个";
    const auto first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
  };
  ASSERT_TRUE(wait_until(joined)) << program_log();
  EXPECT_EQ(brelm::test::x_viewable_windows(xvfb_.display(), "选择工作目录"), 1);

  ASSERT_TRUE(brelm::test::x_request_close(xvfb_.display(), "选择工作目录"));
  EXPECT_TRUE(wait_until([&] { return eval("window.__picks.length") == 2; })) << eval("window.__picks");
  EXPECT_EQ(eval("window.__picks"), json::array({nullptr, nullptr}));
  EXPECT_TRUE(wait_until([&] { return brelm::test::x_viewable_windows(xvfb_.display(), "选择工作目录") == 0; }));
  // The next request opens a picker again.
  click(wait_testid("settings-pick"));
  EXPECT_TRUE(wait_until([&] { return brelm::test::x_viewable_windows(xvfb_.display(), "选择工作目录") == 1; }))
      << program_log();
}

}  // namespace
