// The updater against a manifest server of our own on 127.0.0.1, with keys made for the test.
#include "support/desktop_support.hpp"

#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/update_tasks.hpp>
#include <desktop_client/shell/updater.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/update_signing.hpp"
#include "../support/eventually.hpp"
#include "../support/loopback.hpp"
#include "../support/ordinary_user.hpp"
#include "../support/slow_http_server.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace shell = brelm::desktop_client::shell;
using nlohmann::json;
using brelm::test::TestKey;
using brelm::test::manifest;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() / "brelm-agent";
    std::ofstream(program_) << old_program_;
    fs::permissions(program_, fs::perms(0755), fs::perm_options::replace);
  }

  shell::Updater updater(std::vector<std::string> endpoints) const {
    return shell::Updater({std::move(endpoints), key_.public_file_b64()}, "0.1.60", program_);
  }

  // The program file is exactly as it was and nothing was left beside it.
  void expect_untouched() const {
    EXPECT_EQ(brelm::test::read_file(program_), old_program_);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, 1u);
  }

  brelm::test::TempDir dir_;
  brelm::test::HttpServer server_;
  TestKey key_;
  fs::path program_;
  const std::string old_program_ = "#!/bin/sh\necho old\n";
  const std::string new_program_ = std::string("#!/bin/sh\necho new\n") + std::string(300000, '#');
};

// The staging file beside the program, when there is one.
std::optional<fs::path> staged_in(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".brelm-agent.update-")) return e.path();
  }
  return std::nullopt;
}

TEST_F(UpdaterTest, GoodSignatureInstallsByRenameWrittenAsItArrives) {
  server_.set("/update.bin", {200, new_program_});
  server_.set("/latest.json",
              {200, manifest("0.1.61", server_.url("/update.bin"), key_.sign(new_program_, "0.1.61"))});
  auto u = updater({server_.url("/latest.json")});
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.61");
  EXPECT_EQ((*found)->notes, "修复若干问题");

  std::uint64_t last = 0, total = 0;
  bool on_disk = true;
  auto installed = u.install(**found, [&](std::uint64_t done, std::uint64_t all) {
    EXPECT_GE(done, last);
    last = done;
    total = all;
    // What has arrived is already in the staging file, not held in memory.
    auto staged = staged_in(dir_.path());
    on_disk = on_disk && staged && fs::file_size(*staged) == done;
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(on_disk);
  EXPECT_EQ(brelm::test::read_file(program_), new_program_);
  EXPECT_EQ(last, new_program_.size());
  EXPECT_EQ(total, new_program_.size());
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterTest, PlainEd25519SignatureIsAcceptedToo) {
  server_.set("/update.bin", {200, new_program_});
  server_.set("/latest.json", {200, manifest("0.2.0", server_.url("/update.bin"),
                                             key_.sign(new_program_, "0.2.0", false))});
  auto u = updater({server_.url("/latest.json")});
  auto found = u.check();
  ASSERT_TRUE(found && found->has_value());
  ASSERT_TRUE(u.install(**found, {}));
  EXPECT_EQ(brelm::test::read_file(program_), new_program_);
}

// Signature files that do not bind the offered version to this key: nothing is offered, and an
// install asked for anyway fetches nothing.
TEST_F(UpdaterTest, UpdatesTheKeyDidNotSignForThisVersionAreNotOffered) {
  TestKey other;
  std::string altered_comment = key_.sign(new_program_, "0.1.61");
  {
    // Same data signature, but a trusted comment that was changed after signing.
    std::string file = brelm::platform::base64_decode(altered_comment).value();
    const auto at = file.find("version:0.1.61");
    file.replace(at, 14, "version:0.1.62");
    altered_comment = brelm::platform::base64_encode(file);
  }
  struct Case {
    const char* name;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"signed by another key", other.sign(new_program_, "0.1.61")},
      {"altered trusted comment", altered_comment},
      {"not a signature", brelm::platform::base64_encode("hello")},
      // A genuine older release's signature, replayed under a newer manifest version.
      {"signed for an older version", key_.sign(new_program_, "0.1.59")},
      {"signed for the running version", key_.sign(new_program_, "0.1.60")},
      {"no version in the trusted comment",
       key_.sign_with_comment(new_program_, "timestamp:1700000000\tfile:brelm-agent")},
      {"two versions", key_.sign_with_comment(new_program_, "version:0.1.61 version:0.1.59")},
  };
  server_.set("/update.bin", {200, new_program_});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/latest.json", {200, manifest("0.1.61", server_.url("/update.bin"), c.signature)});
    auto u = updater({server_.url("/latest.json")});
    auto found = u.check();
    ASSERT_FALSE(found) << "offered";
    EXPECT_NE(found.error().find("signature"), std::string::npos) << found.error();
    shell::UpdateInfo info{"0.1.61", "0.1.60", "", "", server_.url("/update.bin"), c.signature};
    auto installed = u.install(info, {});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("signature"), std::string::npos) << installed.error();
    expect_untouched();
  }
  EXPECT_EQ(server_.requests("/update.bin"), 0);
}

// A properly signed release that is not newer than the running program is refused before any
// download: no rollback, not even a reinstall.
TEST_F(UpdaterTest, OlderOrEqualVersionsAreRefused) {
  server_.set("/update.bin", {200, new_program_});
  auto u = updater({server_.url("/latest.json")});
  for (const char* version : {"0.1.59", "0.1.60", "0.0.9"}) {
    SCOPED_TRACE(version);
    shell::UpdateInfo info{version, "0.1.60", "", "", server_.url("/update.bin"), key_.sign(new_program_, version)};
    auto installed = u.install(info, {});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("不比正在运行的版本 0.1.60 新"), std::string::npos) << installed.error();
    expect_untouched();
  }
  EXPECT_EQ(server_.requests("/update.bin"), 0);
}

TEST_F(UpdaterTest, TamperedDownloadsInstallNothing) {
  std::string tampered_program = new_program_;
  tampered_program[10] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"tampered download", tampered_program, key_.sign(new_program_, "0.1.61")},
      {"tampered download, plain signature", tampered_program, key_.sign(new_program_, "0.1.61", false)},
      {"signature of something else", new_program_, key_.sign("something else", "0.1.61")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/update.bin", {200, c.served});
    server_.set("/latest.json", {200, manifest("0.1.61", server_.url("/update.bin"), c.signature)});
    auto u = updater({server_.url("/latest.json")});
    auto found = u.check();
    ASSERT_TRUE(found && found->has_value());
    auto installed = u.install(**found, {});
    ASSERT_FALSE(installed);
    // In words the user reads first; the technical reason stays in brackets.
    EXPECT_EQ(installed.error(), shell::kSignatureMismatch);
    EXPECT_EQ(installed.error().rfind("下载的更新与签名不符", 0), 0u) << installed.error();
    expect_untouched();
  }
}

// The page's update calls while an installation runs and after it: a page loaded anew meanwhile
// asks and is told at once that it runs (never queued behind it), a second installation is
// refused, and once the new version is in place it is named as waiting for the restart, never
// offered again (the manifest is not even fetched).
TEST_F(UpdaterTest, AnInstallationUnderWayAndItsEndAreToldToALaterPage) {
  struct Events final : shell::EventSink {
    void emit(const std::string& event, const shell::PageJson& payload) override {
      std::lock_guard lock(mu);
      seen.push_back({event, payload});
    }
    std::vector<std::pair<std::string, shell::PageJson>> of(std::string_view name) {
      std::lock_guard lock(mu);
      std::vector<std::pair<std::string, shell::PageJson>> out;
      for (const auto& e : seen) {
        if (e.first == name) out.push_back(e);
      }
      return out;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, shell::PageJson>> seen;
  } events;
  brelm::test::SlowHttpServer mirror;
  mirror.set("/update.bin", {.body = new_program_, .hold_at = 100000});
  server_.set("/latest.json", {200, manifest("0.1.61", mirror.url("/update.bin"), key_.sign(new_program_, "0.1.61"))});
  shell::AppConfig config;
  config.version = "0.1.60";
  config.updater = {{server_.url("/latest.json")}, key_.public_file_b64()};
  shell::UpdateTasks tasks(config, events, program_);
  auto ask = [&](auto call) {
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    auto future = answer->get_future();
    call([answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
    return future;
  };
  auto check = [&] { return ask([&](shell::CommandReply r) { tasks.check(std::move(r)); }); };

  auto offered = check().get();
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(offered->value("available", false), true);
  auto installed = ask([&](shell::CommandReply r) { tasks.install(std::move(r)); });
  ASSERT_TRUE(brelm::test::eventually([&] { return !events.of(shell::kUpdateProgressEvent).empty(); }));

  // Held at 100 kB: a check is answered now, from what runs.
  auto during = check();
  ASSERT_EQ(during.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  auto running = during.get();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->value("available", true), false);
  EXPECT_EQ((*running)["installing"]["version"], "0.1.61") << running->dump();
  EXPECT_GT((*running)["installing"]["downloaded"].get<std::uint64_t>(), 0u) << running->dump();
  auto second = ask([&](shell::CommandReply r) { tasks.install(std::move(r)); }).get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "更新正在下载安装中，请稍候");
  EXPECT_EQ(brelm::test::read_file(program_), old_program_);

  mirror.release();
  auto done = installed.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["version"], "0.1.61");
  EXPECT_EQ(brelm::test::read_file(program_), new_program_);
  const auto ends = events.of(shell::kUpdateEndEvent);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].second, (shell::PageJson{{"version", "0.1.61"}}));

  const int manifests = server_.requests("/latest.json");
  auto after = check().get();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->value("available", true), false);
  EXPECT_EQ((*after)["installed"]["version"], "0.1.61") << after->dump();
  EXPECT_EQ(server_.requests("/latest.json"), manifests);
  EXPECT_EQ(mirror.hits("/update.bin"), 1);
}

TEST_F(UpdaterTest, FailedDownloadInstallsNothingAndWithoutAKeyNothingIsFetched) {
  server_.set("/latest.json",
              {200, manifest("0.1.61", server_.url("/gone.bin"), key_.sign(new_program_, "0.1.61"))});
  auto u = updater({server_.url("/latest.json")});
  auto found = u.check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_FALSE(u.install(**found, {}));
  expect_untouched();

  const int asked = server_.requests("/latest.json");
  shell::Updater keyless({{server_.url("/latest.json")}, ""}, "0.1.60", program_);
  EXPECT_FALSE(keyless.configured());
  auto check = keyless.check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), shell::kUpdatesNotSetUp);
  auto refused = keyless.install(**found, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shell::kUpdatesNotSetUp);
  EXPECT_EQ(server_.requests("/latest.json"), asked);
  EXPECT_EQ(server_.requests("/gone.bin"), 1);
  expect_untouched();
}

// What a killed install left beside the program goes at the next start; a file that a running
// install holds, and other programs' files, stay.
TEST_F(UpdaterTest, LeftoversOfAKilledInstallAreRemoved) {
  const fs::path killed = dir_.path() / ".brelm-agent.update-4242";
  const fs::path running = dir_.path() / ".brelm-agent.update-4343";
  const fs::path other = dir_.path() / ".other-program.update-1";
  for (const auto& p : {killed, running, other}) std::ofstream(p) << "partial";
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  shell::remove_leftover_updates(program_);
  ::close(held);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(brelm::test::read_file(program_), old_program_);
}

// Only the program's own staging names (the prefix and a process id) that are regular files of the
// user's go: whatever of the user's merely starts alike stays, and a link is never followed. As an
// ordinary user, beside files of root's.
// A test of its own: the ordinary user is a forked child, and UpdaterTest runs a server thread.
TEST(UpdaterLeftovers, OnlyTheProgramsOwnLeftoversAreRemoved) {
  brelm::test::TempDir dir_;
  const fs::path program_ = dir_.path() / "brelm-agent";
  const std::string old_program_ = "the installed program";
  std::ofstream(program_) << old_program_;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool removed;
  };
  const fs::path elsewhere = dir_.path() / "the-users-notes.txt";
  const auto file = [](const fs::path& p) { std::ofstream(p) << "partial"; };
  const std::vector<Case> cases = {
      {".brelm-agent.update-4242", file, true},
      {".brelm-agent.update-mynotes", file, false},
      {".brelm-agent.update-12x", file, false},
      {".brelm-agent.update-", file, false},
      {".brelm-agent.update-77", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, false},
      {".brelm-agent.update-78", [](const fs::path& p) { fs::create_directory(p); }, false},
      {".brelm-agent.update-79", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  std::ofstream(elsewhere) << "the user's notes";
  for (const auto& c : cases) c.plant(dir_.path() / c.name);
  // Root's file of the program's own form: not the user's to remove (only where root can make one).
  const fs::path roots = dir_.path() / ".brelm-agent.update-80";
  const bool root = ::geteuid() == 0;
  if (root) {
    file(roots);
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path() != roots) {
        ASSERT_EQ(::lchown(entry.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
      }
    }
    ASSERT_EQ(::chown(dir_.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  }
  const auto ran = brelm::test::as_ordinary_user([&] {
    shell::remove_leftover_updates(program_);
    return std::string("ran");
  });
  ASSERT_EQ(ran, std::optional<std::string>("ran"));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_.path() / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(brelm::test::read_file(elsewhere), "the user's notes");
  if (root) {
    EXPECT_TRUE(fs::exists(roots));
  }
  EXPECT_EQ(brelm::test::read_file(program_), old_program_);
}

TEST_F(UpdaterTest, CheckTriesEndpointsInOrderAndComparesVersions) {
  server_.set("/latest.json", {200, manifest("0.1.60", server_.url("/x"), key_.sign("x", "0.1.60"))});
  // The first address fails; the second answers with the running version: nothing to do.
  auto same = updater({server_.url("/missing.json"), server_.url("/latest.json")}).check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(server_.requests("/missing.json"), 1);

  server_.set("/old.json", {200, manifest("0.1.9", server_.url("/x"), key_.sign("x", "0.1.9"))});
  auto older = updater({server_.url("/old.json")}).check();
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());

  server_.set("/other.json", {200, json{{"version", "9.0.0"}, {"platforms", json::object()}}.dump()});
  server_.set("/broken.json", {200, "{not json"});
  auto none = updater({server_.url("/other.json"), server_.url("/broken.json")}).check();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("manifest"), std::string::npos) << none.error();
}

// The check refuses what the install would refuse, in words: a download address that is not
// HTTPS (here a local file) is never offered, even with a good signature; and a version holding
// control characters (a NUL would cut the page's text there) is refused, shown with escapes.
TEST_F(UpdaterTest, TheCheckRefusesWhatTheInstallWouldRefuseInWords) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  const std::string nul_version("0.1.61-\0evil", 12);
  const std::vector<Case> cases = {
      {"a local file", manifest("0.1.61", "file:///etc/passwd", key_.sign(new_program_, "0.1.61")),
       ": 清单中的下载地址不被允许（只允许 HTTPS 地址）: file:///etc/passwd"},
      {"plain http elsewhere", manifest("0.1.61", "http://example.com/brelm-agent", key_.sign(new_program_, "0.1.61")),
       ": 清单中的下载地址不被允许（只允许 HTTPS 地址）: http://example.com/brelm-agent"},
      {"a NUL in the version", manifest(nul_version, server_.url("/update.bin"), key_.sign(new_program_, "0.1.61")),
       ": 清单中的版本号无效: 0.1.61-\\x00evil"},
      // A C1 control, a right-to-left override: shown raw they would disguise what is offered.
      {"a C1 control in the version", manifest("0.1.61-\xc2\x9b" "evil", server_.url("/update.bin"), key_.sign(new_program_, "0.1.61")),
       ": 清单中的版本号无效: 0.1.61-\\u{009b}evil"},
      {"a right-to-left override in the version",
       manifest("0.1.61-\xe2\x80\xae" "live", server_.url("/update.bin"), key_.sign(new_program_, "0.1.61")),
       ": 清单中的版本号无效: 0.1.61-\\u{202e}live"},
      {"a version that is no version", manifest("0.1.x", server_.url("/update.bin"), key_.sign(new_program_, "0.1.x")),
       "清单中的版本号无效: 0.1.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/latest.json", {200, c.manifest});
    auto found = updater({server_.url("/latest.json")}).check();
    ASSERT_FALSE(found) << "offered";
    EXPECT_TRUE(found.error().ends_with(c.error)) << found.error();
    EXPECT_EQ(found.error().find('\0'), std::string::npos);
  }
}

TEST(UpdateFetch, OnlyHttpsLeavesThisMachine) {
  auto sink = [](std::string_view) { return true; };
  for (const char* url : {"http://example.com/latest.json", "ftp://127.0.0.1/x", "file:///etc/passwd",
                          "not a url"}) {
    auto r = shell::fetch_url(url, sink, {}, 1024, std::chrono::seconds(10));
    EXPECT_FALSE(r) << url;
  }
}

// An update address fails as every request of the program does: the HTTP client's Chinese lead-in
// and its own text, naming the address.
TEST_F(UpdaterTest, FetchFailuresReadAsTheHttpClientWordsThem) {
  const brelm::test::LoopbackSocket bound = brelm::test::bind_loopback();
  ASSERT_GE(bound.fd, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(bound.port) + "/latest.json";
  server_.set("/big.json", {200, std::string(4096, ' ')});
  const std::string missing = server_.url("/missing.json");
  const std::string big = server_.url("/big.json");
  const std::pair<std::string, std::string> cases[] = {
      {closed, "无法连接到服务: error sending request for url (" + closed + "): "},
      {missing, "服务返回了错误状态: HTTP status 404 for url (" + missing + ")"},
      {"file:///etc/passwd", "更新地址不被允许（只允许 HTTPS 地址）: file:///etc/passwd"},
      {"http://example.com/latest.json", "更新地址不被允许（只允许 HTTPS 地址）: http://example.com/latest.json"},
      {"not a url", "更新地址无效: not a url"},
      {big, big + ": 服务的回复过大: response body exceeds the limit of 1024 bytes"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto r = shell::fetch_url(url, [](std::string_view) { return true; }, {}, 1024, std::chrono::seconds(10));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(text)) << r.error();
  }
}

// A mirror that trickles just above the stall limit (2 bytes a second) does not hold a fetch past
// its overall limit: the fetch fails, with nothing of the rest taken.
TEST(UpdateFetch, ATricklingMirrorEndsAtTheOverallLimit) {
  brelm::test::SlowHttpServer mirror;
  mirror.set("/latest.json", {.body = std::string(4000, ' '), .piece = 2, .pause = std::chrono::milliseconds(1000)});
  std::string got;
  auto r = shell::fetch_url(
      mirror.url("/latest.json"), [&](std::string_view chunk) { got += chunk; return true; }, {}, 1 << 20,
      std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
  // The connection was made: what ran out of time is the answer, and the words say so.
  EXPECT_TRUE(r.error().starts_with("已连接到服务，但服务的回复太慢: ")) << r.error();
  EXPECT_LT(got.size(), 4000u);
}

TEST(UpdateVersions, DottedNumbersCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  for (const auto& c : std::vector<Case>{{"0.1.61", "0.1.60", 1},
                                         {"0.1.60", "0.1.60", 0},
                                         {"0.1.9", "0.1.10", -1},
                                         {"v1.0", "1.0.0", 0},
                                         {"1.2.3-beta", "1.2.2", 1},
                                         {"1.x", "1.0", std::nullopt},
                                         {"", "1.0", std::nullopt}}) {
    EXPECT_EQ(shell::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdateKey, TheTwoLineKeyFileIsRequired) {
  TestKey key;
  EXPECT_TRUE(shell::parse_update_key(key.public_file_b64()));
  for (const std::string& bad : {std::string(""), std::string("%%%"), brelm::platform::base64_encode("one line only"),
                                brelm::platform::base64_encode("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(shell::parse_update_key(bad)) << bad;
  }
}

}  // namespace
