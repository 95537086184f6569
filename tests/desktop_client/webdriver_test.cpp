// WebKitWebDriver drives the real program, started with --automation: the page loads from the
// program's own scheme and calls through the page's bridge come back answered.
#include "support/desktop_support.hpp"
#include "support/driven_program.hpp"
#include "support/update_signing.hpp"

#include "../support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brelm::test::eventually;

using DrivenProgram = brelm::test::DrivenProgramTest;

TEST_F(DrivenProgram, PageLoadsAndCallsRoundTrip) {
  // Addresses leaving the program go to an opener of our own that writes down its argument.
  const fs::path opened = tmp_.path() / "opened.txt";
  const fs::path opener = tmp_.path() / "opener.sh";
  // A folder makes it fail, as an opener without a file manager does.
  std::ofstream(opener) << "#!/bin/sh\n[ -d \"$1\" ] && exit 3\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms(0700), fs::perm_options::replace);
  ASSERT_NO_FATAL_FAILURE(start(BRELM_DESKTOP_APP_PATH, {{"urlOpener", opener.string()}}));

  EXPECT_EQ(page_url(), "brelm://app/index.html");
  const json info = run("window.brelm.invoke('get_app_info').then(done, (e) => done('error: ' + e));");
  EXPECT_EQ(info["name"], "Brelm Agent") << info;
  EXPECT_EQ(info["version"], "0.1.60") << info;

  // A name that is not a command comes back as the page's error, not as silence, with the name as
  // sent; arguments that are not an object read as no arguments.
  for (const std::string name : {"no_such_command", "System_greet", "greet"}) {
    EXPECT_EQ(run("window.brelm.invoke('" + name + "').then(() => done('answered'), (e) => done(e.message));"),
              "Command " + name + " not found");
  }
  EXPECT_EQ(run("window.brelm.invoke('tray_status', [1]).then((r) => done(typeof r.available), (e) => done(e.message));"),
            "boolean");
  EXPECT_EQ(run("window.brelm.invoke('system_greet', 'x').then(() => done('answered'), (e) => done(e.message));"),
            "invalid args `name` for command `system_greet`: command system_greet missing required key name");

  // Events pushed by the program reach the page's listeners.
  EXPECT_EQ(run("window.brelm.event.listen('pong', (e) => done(e.payload))"
                ".then(() => window.brelm.invoke('ping', {n: 5}));"),
            (json{{"n", 5}}));

  // The log folder is shown by the opener, and its failure is reported, not taken for success.
  EXPECT_EQ(run("window.brelm.invoke('open_log_directory').then((r) => done(r), (e) => done(e.message));"),
            "Failed to open log directory: " + opener.string() + " exited with code 3");

  // The settings store round trip through the bridge.
  EXPECT_EQ(run("(async () => { const st = await window.brelm.store.load('settings.json', {autoSave: true});"
                "await st.set('setup.agent_port', 60001); const v = await st.get('setup.agent_port');"
                "const gone = await st.delete('setup.agent_port');"
                "done([v, gone, await st.get('setup.agent_port')]); })().catch((e) => done(String(e)));"),
            (json{60001, true, nullptr}));
  EXPECT_EQ(run("window.brelm.app.getVersion().then(done);"), "0.1.60");

  // Another address opens in the user's browser when asked for, never in the window; the page stays.
  run("window.brelm.opener.openUrl('https://example.com/docs?a=1&b=2').then(() => done(1), (e) => done(String(e)));");
  run("location.href = 'https://example.com/elsewhere'; setTimeout(() => done(1), 500);");
  EXPECT_EQ(run("window.brelm.opener.openUrl('file:///etc/passwd').then(() => done('opened'), () => done('refused'));"),
            "refused");
  // A script's navigation is no click of the user's: it is blocked, not handed to the browser.
  EXPECT_TRUE(wait_until([&] {
    return program_log().find("[Window] 已阻止导航: https://example.com/elsewhere") != std::string::npos;
  })) << program_log();
  EXPECT_TRUE(eventually([&] { return brelm::test::read_file(opened) == "https://example.com/docs?a=1&b=2\n"; }))
      << brelm::test::read_file(opened);
  EXPECT_EQ(page_url(), "brelm://app/index.html");
}

// The page's updater on a copy of the program: a tampered update leaves it as it was, a good one
// (signed with a test key, for the version it is offered as) replaces it, with progress events on
// the way.
TEST_F(DrivenProgram, UpdaterInstallsOnlyWhatTheKeySigned) {
  const fs::path program = tmp_.path() / "bin" / "brelm-agent";
  fs::create_directories(program.parent_path());
  fs::copy_file(BRELM_DESKTOP_APP_PATH, program);
  const std::string original = brelm::test::read_file(program);
  // What an install killed half-way left beside the program: gone once the program has started.
  const fs::path leftover = program.parent_path() / ".brelm-agent.update-4242";
  std::ofstream(leftover) << std::string(1000, '#');

  brelm::test::HttpServer server;
  brelm::test::TestKey key;
  const std::string update = "#!/bin/sh\necho 0.1.61\n" + std::string(200000, '#');
  std::string tampered = update;
  tampered.back() = '!';
  server.set("/update.bin", {200, tampered});
  server.set("/latest.json",
             {200, brelm::test::manifest("0.1.61", server.url("/update.bin"), key.sign(update, "0.1.61"))});
  ASSERT_NO_FATAL_FAILURE(start(program.string(),
                                {{"updater",
                                  {{"endpoints", json::array({server.url("/latest.json")})},
                                   {"pubkey", key.public_file_b64()}}}}));

  EXPECT_FALSE(fs::exists(leftover));
  const json check = run("window.brelm.updater.check().then(done, (e) => done(String(e)));");
  EXPECT_EQ(check["available"], true) << check;
  EXPECT_EQ(check["version"], "0.1.61") << check;

  const std::string install =
      "const seen = []; window.brelm.updater.downloadAndInstall((p) => seen.push(p))"
      ".then((r) => done({ok: r, progress: seen}), (e) => done({error: e.message, progress: seen}));";
  const json refused = run(install);
  EXPECT_NE(refused.value("error", "").find("signature"), std::string::npos) << refused;
  EXPECT_TRUE(brelm::test::read_file(program) == original) << "the tampered update was installed";
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(program.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  server.set("/update.bin", {200, update});
  const json installed = run(install);
  EXPECT_EQ(installed["ok"]["version"], "0.1.61") << installed;
  ASSERT_FALSE(installed["progress"].empty()) << installed;
  EXPECT_EQ(installed["progress"].back()["downloaded"], update.size());
  EXPECT_EQ(brelm::test::read_file(program), update);
}

// The program dies under a test: the test's next call ends it at once with the reason, and so does
// every call after it, instead of each poll waiting out its time.
TEST_F(DrivenProgram, ALostSessionEndsTheTestAtOnceWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(start(BRELM_DESKTOP_APP_PATH, json::object()));
  ASSERT_EQ(page_url(), "brelm://app/index.html");
  const auto program = brelm::test::children_of(driver_->pid());
  ASSERT_FALSE(program.empty());
  for (int pid : program) ::kill(pid, SIGKILL);
  std::string reason;
  try {
    wait_testid("never-there", std::chrono::minutes(10));
  } catch (const brelm::test::WebDriverSessionLost& e) {
    reason = e.what();
  }
  EXPECT_NE(reason.find("session"), std::string::npos) << reason;
  EXPECT_THROW(page_text(), brelm::test::WebDriverSessionLost);
}

}  // namespace
