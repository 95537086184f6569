// Installing Node.js from a local HTTP server that serves a small Node-style archive and its
// SHASUMS256.txt: the good case, and every refusal leaving nothing installed.
#include "../support/dependency_installs.hpp"
#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/planted_entries.hpp"
#include "../support/slow_http_server.hpp"
#include "../support/test_role.hpp"

#include <brelm_agent_core/dependencies/manager.hpp>
#include <brelm_agent_core/dependencies/node_install.hpp>
#include <brelm_agent_core/dependencies/version.hpp>


#include <fmt/format.h>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

namespace brelm::brelm_agent_core::dependencies {
namespace {

namespace fs = std::filesystem;
using test::ArchiveKind;

constexpr const char* kDir = "/mirrors/node/v22.14.0/";
constexpr const char* kFile = "node-v22.14.0-linux-x64.tar.xz";

std::vector<test::ArchiveEntrySpec> node_archive(const std::string& reported_version = "v22.14.0") {
  const std::string top = "node-v22.14.0-linux-x64/";
  return {
      test::dir_entry(top),
      test::file_entry(top + "bin/node", "#!/bin/sh\necho " + reported_version + "\n", 0755),
      test::symlink_entry(top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
      test::file_entry(top + "lib/node_modules/npm/bin/npm-cli.js", "#!/bin/sh\necho 10.9.2\n", 0755),
      test::file_entry(top + "lib/node_modules/npm/package.json", "{\"version\":\"10.9.2\"}"),
      test::file_entry(top + "include/node/node.h", "// header"),
      test::file_entry(top + "README.md", "node's readme"),
      test::file_entry(top + "LICENSE", "node's licence"),
      test::file_entry(top + "CHANGELOG.md", "node's changes"),
  };
}

// The record an attempt writes before its merge begins: the folders it made, by identity.
void write_merge_record(const fs::path& work) {
  auto id = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  };
  test::write_file(work / "merging",
                   fmt::format("attempt {}\nstaging {}\nreplaced {}\n", id(work), id(work / "staging"), id(work / "replaced")));
}

class NodeInstall : public ::testing::Test {
 public:
  NodeInstall() {
    fs::create_directories(dir_ / "bin");
    ctx_.env = platform::Environment{{"PATH", (dir_ / "bin").string()}};
    ctx_.home = dir_ / "home";
    ctx_.system_prefixes = {};
    options_.release.arch = "x64";
    options_.release.mirror = server_.url("/mirrors/node");
    publish(node_archive());
  }

  // Serves `entries` as the release archive and its true checksum.
  std::string publish(const std::vector<test::ArchiveEntrySpec>& entries, ArchiveKind kind = ArchiveKind::TarXz) {
    test::write_archive(dir_ / "archive", kind, entries);
    return publish_bytes(test::read_file(dir_ / "archive"));
  }
  std::string publish_bytes(const std::string& bytes) {
    test::write_file(dir_ / "archive", bytes);
    const std::string sha = sha256_file(dir_ / "archive").value();
    server_.set(std::string(kDir) + kFile, {200, bytes, std::nullopt});
    server_.set(std::string(kDir) + "SHASUMS256.txt",
                {200, std::string(64, '0') + "  node-v22.14.0-win-x64.zip\n" + sha + "  " + kFile + "\n", std::nullopt});
    return sha;
  }

  std::expected<DetectedNode, DependencyError> install() {
    HttpDownloader downloader(pool_);
    return test::run_sync(install_node(ctx_, downloader, *pool_, options_));
  }

  fs::path local() const { return ctx_.home / ".local"; }

  // The work of NodeInstall.InstallsForAnotherTestRole below, in a process of its own on this
  // test's folder and server: `action` and what else it needs.
  static constexpr const char* kRole = "NodeInstall.InstallsForAnotherTestRole";
  std::map<std::string, std::string> role_vars(const std::string& action,
                                               std::map<std::string, std::string> more = {}) const {
    more["ACTION"] = action;
    more["HOME"] = ctx_.home.string();
    more["MIRROR"] = options_.release.mirror;
    return more;
  }
  // An install started under `gate`, its exit status whether it succeeded; false when the machine
  // has no gate.
  bool start_install(test::RenameGate& gate) const {
    const test::RoleCommand install = test::RoleCommand(kRole, role_vars("install")).with("TMPDIR", dir_.path().string());
    return gate.start_exec(install.argv, install.env);
  }
  std::expected<DetectedNode, DependencyError> install_with_own_pool() {
    auto pool = std::make_shared<platform::BlockingPool>(2);
    HttpDownloader downloader(pool);
    return test::run_sync(install_node(ctx_, downloader, *pool, options_));
  }
  // Nothing of an attempt is left in the target: no runtime, no work folder.
  void expect_nothing_installed() const {
    EXPECT_FALSE(fs::exists(local() / "bin"));
    EXPECT_FALSE(fs::exists(local() / "lib"));
    if (fs::exists(local())) {
      for (const auto& e : fs::directory_iterator(local())) ADD_FAILURE() << "left behind: " << e.path();
    }
  }

  test::TempDir dir_;
  test::LocalHttpServer server_;
  std::shared_ptr<platform::BlockingPool> pool_ = std::make_shared<platform::BlockingPool>(2);
  ProbeContext ctx_;
  NodeInstallOptions options_;
};

TEST_F(NodeInstall, InstallsCheckedArchiveIntoPlaceWithProgress) {
  std::mutex m;
  std::vector<DownloadProgress> seen;
  options_.progress = [&](const DownloadProgress& p) {
    std::lock_guard lock(m);
    seen.push_back(p);
  };
  const auto size = static_cast<std::uint64_t>(fs::file_size(dir_ / "archive"));
  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (DetectedNode{"22.14.0", local() / "bin/node"}));
  EXPECT_TRUE(fs::is_symlink(local() / "bin/npm"));
  EXPECT_EQ(test::read_file(local() / "bin/npm"), "#!/bin/sh\necho 10.9.2\n");
  EXPECT_TRUE(fs::exists(local() / "include/node/node.h"));
  for (const auto& e : fs::directory_iterator(local())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".node-install-")) << e.path();
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().received, size);
  EXPECT_EQ(seen.back().total, size);
}

// The download's file is the attempt's own: a FIFO or a link put at its name is refused at once,
// never waited on or written through; a file of ours there is written over.
TEST(HttpDownload, PlantedEntriesAtTheDestinationAreNeverWrittenThrough) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  test::SlowHttpServer server;
  server.set("/file", {200, "body"});
  auto pool = std::make_shared<platform::BlockingPool>(2);
  HttpDownloader downloader(pool);
  for (const auto& row : test::planted_rows()) {
    SCOPED_TRACE(row.what);
    const fs::path dest = dir / "download";
    test::plant(dest, row.kind);
    auto r = test::answers_within([&] { return test::run_sync(downloader.download(server.url("/file"), dest, {})); },
                                  30s, dest);
    test::expect_target_untouched(dest, row.kind);
    if (row.kind == test::Planted::SparseGiB) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(test::read_file(dest), "body");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with("无法写入 " + dest.string())) << r.error();
    }
    fs::remove(dest);
  }
}

TEST(HttpDownload, PiecesReachTheFileAsTheyArriveAndAStalledTransferEnds) {
  test::TempDir dir;
  test::SlowHttpServer server;
  const std::string body(256 * 1024, 'n');
  // Pieces of an odd size, each on its own: a write buffer in between would keep a part of them back.
  server.set("/held", {200, body, 1000, std::chrono::milliseconds(1), 128 * 1000});
  auto pool = std::make_shared<platform::BlockingPool>(2);

  auto limits = release_download_limits();
  limits.low_speed_bytes_per_second = 0;
  HttpDownloader patient(pool, limits);
  const fs::path dest = dir / "archive";
  auto done = std::async(std::launch::async, [&] { return test::run_sync(patient.download(server.url("/held"), dest, {})); });
  // The first half is on disk while the server still holds the rest back.
  EXPECT_TRUE(test::eventually([&] {
    std::error_code ec;
    return fs::file_size(dest, ec) == 128 * 1000;
  })) << fs::file_size(dest);
  server.release();
  auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(dest), body);

  // A mirror that stops sending ends the transfer with the reason, long before the total limit.
  test::SlowHttpServer stalled;
  stalled.set("/stalls", {200, body, 16 * 1024, {}, 32 * 1024});
  limits.low_speed_bytes_per_second = 1024;
  limits.low_speed_time = std::chrono::seconds(1);
  HttpDownloader watchful(pool, limits);
  auto failed = test::run_sync(watchful.download(stalled.url("/stalls"), dest, {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("下载停滞: 1 秒内速度低于 1024 字节/秒")) << failed.error();
}

TEST_F(NodeInstall, RefusalsLeaveNothingInstalled) {
  struct Case {
    const char* what;
    std::function<void(NodeInstall&)> arrange;
    DependencyError::Kind kind;
    std::string text;  // part of the message
  };
  const std::string archive_path = std::string(kDir) + kFile;
  const std::string sums_path = std::string(kDir) + "SHASUMS256.txt";
  const Case cases[] = {
      {"archive 404", [&](NodeInstall& t) { t.server_.set(archive_path, {404, "<html>gone</html>", {}}); },
       DependencyError::Kind::Download, "下载失败: 服务返回了错误状态: HTTP status 404"},
      {"archive 500", [&](NodeInstall& t) { t.server_.set(archive_path, {500, "oops", {}}); },
       DependencyError::Kind::Download, "HTTP status 500"},
      {"archive cut off by the server",
       [&](NodeInstall& t) {
         const auto bytes = test::read_file(t.dir_ / "archive");
         t.server_.set(archive_path, {200, bytes.substr(0, bytes.size() / 2), std::nullopt, std::nullopt, nullptr, bytes.size()});
       },
       DependencyError::Kind::Download, "下载失败: 与服务的连接在下载中途断开: error sending request"},
      {"checksums 404", [&](NodeInstall& t) { t.server_.set(sums_path, {404, "", {}}); },
       DependencyError::Kind::Download, "SHASUMS256.txt: 服务返回了错误状态: HTTP status 404"},
      {"no checksum for the file",
       [&](NodeInstall& t) { t.server_.set(sums_path, {200, std::string(64, 'a') + "  other.tar.xz\n", {}}); },
       DependencyError::Kind::Download, "no checksum for node-v22.14.0-linux-x64.tar.xz"},
      {"wrong checksum",
       [&](NodeInstall& t) {
         t.server_.set(sums_path, {200, std::string(64, 'a') + "  " + kFile + "\n", {}});
       },
       DependencyError::Kind::Download, "does not match"},
      {"corrupted archive with its own checksum",
       [&](NodeInstall& t) {
         auto bytes = test::read_file(t.dir_ / "archive");
         t.publish_bytes(bytes.substr(0, bytes.size() / 2));
       },
       DependencyError::Kind::Install, "安装失败: "},
      {"html page published as the archive",
       [&](NodeInstall& t) { t.publish_bytes("<html>mirror maintenance</html>"); },
       DependencyError::Kind::Install, "安装失败: "},
      {"archive without bin/node",
       [&](NodeInstall& t) { t.publish({test::file_entry("node-v22.14.0-linux-x64/node", "x", 0755)}); },
       DependencyError::Kind::NodeNotFound, "Node.js 未找到"},
      {"node reports another version", [&](NodeInstall& t) { t.publish(node_archive("v21.0.0")); },
       DependencyError::Kind::Install, "reports v21.0.0"},
      {"archive escaping its folder",
       [&](NodeInstall& t) {
         auto entries = node_archive();
         entries.push_back(test::file_entry("node-v22.14.0-linux-x64/../../../escaped", "x"));
         t.publish(entries);
       },
       DependencyError::Kind::Install, "leaves the target folder"},
      {"pinned checksum differs",
       [&](NodeInstall& t) { t.options_.release.pinned_sha256 = std::string(64, 'F'); },
       DependencyError::Kind::Download, std::string(64, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local());
    options_.release.pinned_sha256.reset();
    publish(node_archive());
    c.arrange(*this);
    auto r = install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    expect_nothing_installed();
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  }
}

TEST_F(NodeInstall, RedirectsAreFollowedAndPinnedChecksumSkipsTheList) {
  const std::string sha = publish(node_archive());
  const auto bytes = test::read_file(dir_ / "archive");
  server_.set("/cdn/archive", {200, bytes, {}});
  server_.set(std::string(kDir) + kFile, {302, "", server_.url("/cdn/archive")});
  options_.release.pinned_sha256 = sha;
  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(server_.hits(std::string(kDir) + "SHASUMS256.txt"), 0);
  EXPECT_EQ(server_.hits("/cdn/archive"), 1);
}

TEST_F(NodeInstall, ReinstallReplacesPackagesWholeAndKeepsForeignFiles) {
  test::write_file(local() / "lib/node_modules/npm/old-only.js", "old");
  test::write_script(local() / "bin/node", "echo v20.0.0");
  test::write_file(local() / "share/applications/other.desktop", "mine");
  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->version, "22.14.0");
  EXPECT_FALSE(fs::exists(local() / "lib/node_modules/npm/old-only.js"));
  EXPECT_TRUE(fs::exists(local() / "lib/node_modules/npm/package.json"));
  EXPECT_EQ(test::read_file(local() / "share/applications/other.desktop"), "mine");
}

TEST_F(NodeInstall, LinkedFoldersAreMergedIntoAndTheUsersOwnFilesStay) {
  // As dotfile managers leave them: ~/.local/bin and ~/.local/lib are links to folders elsewhere.
  const fs::path dotfiles = dir_ / "dotfiles";
  test::write_script(dotfiles / "bin/my-tool", "echo mine");
  test::write_file(dotfiles / "lib/my-lib/index.js", "mine");
  fs::create_directories(local());
  fs::create_directory_symlink(dotfiles / "bin", local() / "bin");
  fs::create_directory_symlink(dotfiles / "lib", local() / "lib");
  test::write_file(local() / "README.md", "my notes");

  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->version, "22.14.0");
  EXPECT_TRUE(fs::is_symlink(local() / "bin"));
  EXPECT_TRUE(fs::is_symlink(local() / "lib"));
  EXPECT_EQ(test::read_file(dotfiles / "bin/my-tool"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(test::read_file(dotfiles / "lib/my-lib/index.js"), "mine");
  EXPECT_TRUE(fs::exists(dotfiles / "bin/node"));
  // npm's link still reaches npm, now that bin and lib live apart.
  EXPECT_EQ(test::read_file(local() / "bin/npm"), "#!/bin/sh\necho 10.9.2\n");
  // Only the runtime's folders are moved: the release's own top files never land in ~/.local.
  EXPECT_EQ(test::read_file(local() / "README.md"), "my notes");
  EXPECT_FALSE(fs::exists(local() / "LICENSE"));
  EXPECT_FALSE(fs::exists(local() / "CHANGELOG.md"));
}

// Links on the way to ~/.local (a dotfile manager's, a home reached through a link) are the
// user's: the install writes through them and leaves every one in place.
TEST_F(NodeInstall, LinksOnTheWayToTheTargetStayAndTheUsersFilesStayReachable) {
  struct Case {
    const char* what;
    fs::path link;       // below the case folder: the user's link
    fs::path points_to;  // below the case folder: the folder it leads to
    fs::path home;       // below the case folder: the home the install is given
  };
  const Case cases[] = {
      {"~/.local a link", "home/.local", "dotfiles/local", "home"},
      {"~/.local/bin a link", "home/.local/bin", "dotfiles/bin", "home"},
      {"home through a link", "home", "real-home", "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir_ / "cases" / c.what;
    fs::create_directories(at / c.points_to);
    fs::create_directories((at / c.link).parent_path());
    fs::create_directory_symlink(at / c.points_to, at / c.link);
    ctx_.home = at / c.home;
    test::write_script(local() / "bin/my-tool", "echo mine");

    auto r = install();
    if (!r) {
      ADD_FAILURE() << r.error().message();
      continue;
    }
    EXPECT_EQ(r->version, "22.14.0");
    if (!fs::is_symlink(at / c.link)) {
      ADD_FAILURE() << "the link was replaced";
      continue;
    }
    EXPECT_EQ(fs::read_symlink(at / c.link), at / c.points_to);
    EXPECT_EQ(test::read_file(local() / "bin/my-tool"), "#!/bin/sh\necho mine\n");
    EXPECT_EQ(test::read_file(local() / "bin/npm"), "#!/bin/sh\necho 10.9.2\n");
    // The runtime landed in the folder the link leads to, and no work folder is left there.
    const auto node_at = fs::canonical(local() / "bin/node").lexically_relative(fs::canonical(at / c.points_to));
    EXPECT_FALSE(node_at.empty() || *node_at.begin() == "..") << node_at;
    for (const auto& e : fs::directory_iterator(fs::canonical(local()))) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".node-install-")) << e.path();
    }
  }
}

// The role the tests below start, each piece of work in a process of its own on the folder and the
// server of the test that started it: a fork of a test process could start no program (its thread
// that starts them stays behind). "full disk", "kills in the merge" and "across file systems" have
// a mount namespace of their own for their small file system.
TEST_F(NodeInstall, InstallsForAnotherTestRole) {
  const auto action = test::role_var("ACTION");
  if (!action) GTEST_SKIP() << "run by another test only";
  ctx_.home = *test::role_var("HOME");
  options_.release.mirror = *test::role_var("MIRROR");
  const fs::path other = test::role_var("OTHER").value_or("");
  const std::uintmax_t big = std::stoull(test::role_var("BIG").value_or("0"));

  // An install, killed by its starter or let end: the status says whether it succeeded.
  if (*action == "install") {
    EXPECT_TRUE(install_with_own_pool().has_value());
    return;
  }
  // Kills at each rename of the merge in turn, into ~/.local/lib on another file system.
  if (*action == "kills in the merge") {
    if (!test::mount_small_tmpfs_for_process(other, 256 << 20)) return test::report_to_starter("<no limit here>");
    std::string report;
    int killed = 0;
    for (int at = 1;; ++at) {
      fs::remove_all(local());
      fs::remove_all(other / "lib");
      fs::create_directories(other / "lib");
      fs::create_directories(local());
      fs::create_directory_symlink(other / "lib", local() / "lib");
      test::RenameGate gate;
      if (!start_install(gate)) return test::report_to_starter("<no seccomp gate here>");
      // Killed at the at-th rename once the merge is recorded.
      int renames = 0;
      const auto outcome = gate.run(
          [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(local(), ec)) {
              if (fs::exists(e.path() / "merging")) return ++renames == at;
            }
            return false;
          },
          std::chrono::minutes(5));
      if (outcome == test::RenameGate::Outcome::TimedOut) {
        return test::report_to_starter(report + "<the installer neither merged nor ended>");
      }
      if (outcome == test::RenameGate::Outcome::Ended) {
        if (!WIFEXITED(gate.status()) || WEXITSTATUS(gate.status()) != 0) report += "the last install failed; ";
        break;  // every rename of the merge has had its kill
      }
      ++killed;
      report += test::run_role(kRole, role_vars("next start", {{"AT", std::to_string(at)},
                                                               {"OTHER", other.string()},
                                                               {"BIG", std::to_string(big)}}));
    }
    // The merge of this runtime makes at least these renames: include, npm's folder tried and then
    // renamed in on the other file system, the staged copy taken away, bin.
    if (killed < 5) report += fmt::format("only {} kills inside the merge; ", killed);
    return test::report_to_starter(report.empty() ? "ok" : report);
  }
  // The start after an install killed at rename AT: what it finds and what it leaves.
  if (*action == "next start") {
    std::string found;
    const std::string where = fmt::format("kill at rename {}: ", *test::role_var("AT"));
    const bool unfinished = node_install_unfinished(local());
    auto before = test::run_sync(detect_local_node(ctx_));
    if (before) found += where + "read as installed half-way; ";
    if (!unfinished) found += where + "no unfinished merge; ";

    DependencyManagerOptions opts;
    opts.probe = ctx_;
    opts.blocking = pool_;
    DependencyManager m(opts);
    auto item = test::run_sync(m.get_dependency("nodejs"));
    if (!item || item->status.text() != "Ok") {
      found += where + "not finished: " + (item ? item->status.text() : "?") + "; ";
    }
    std::error_code ec;
    if (fs::file_size(local() / "lib/node_modules/npm/big.bin", ec) != big) found += where + "npm incomplete; ";
    for (const auto& e : fs::directory_iterator(local(), ec)) {
      if (e.path().filename().string().starts_with(".node-install-")) {
        found += where + "left " + e.path().filename().string() + "; ";
      }
    }
    for (const auto& e : fs::directory_iterator(other / "lib/node_modules", ec)) {
      if (e.path().filename() != "npm") found += where + "left " + e.path().filename().string() + "; ";
    }
    return test::report_to_starter(found);
  }
  // HOME on a file system of DISK bytes, an older runtime there.
  if (*action == "full disk") {
    if (!test::mount_small_tmpfs_for_process(ctx_.home, std::stoull(*test::role_var("DISK")))) {
      return test::report_to_starter("<no limit here>");
    }
    test::write_script(local() / "bin/node", "echo v20.0.0");
    auto r = install_with_own_pool();
    std::string left;
    for (const auto& e : fs::directory_iterator(local())) {
      if (e.path().filename() != "bin") left += e.path().filename().string() + " ";
    }
    for (const auto& e : fs::directory_iterator(local() / "bin")) {
      if (e.path().filename() != "node") left += e.path().filename().string() + " ";
    }
    return test::report_to_starter(fmt::format("{}|{}|{}", r ? "installed" : r.error().message(),
                                               test::read_file(local() / "bin/node"), left));
  }
  // The working runtime with npm on a small other file system, and an install over it.
  if (*action == "across file systems") {
    if (!test::mount_small_tmpfs_for_process(other, 4 << 20)) return test::report_to_starter("<no limit here>");
    // node 22.14.0 in ~/.local/bin, npm 10.0.0 (2 MiB) on the other file system.
    test::write_script(other / "lib/node_modules/npm/bin/npm-cli.js", "echo 10.0.0");
    test::write_file(other / "lib/node_modules/npm/old.bin", std::string(2 << 20, 'o'));
    fs::create_directories(local());
    fs::create_directory_symlink(other / "lib", local() / "lib");
    test::write_script(local() / "bin/node", "echo v22.14.0");
    fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", local() / "bin/npm");
    auto r = install_with_own_pool();
    std::string report = r ? "installed" : r.error().message();
    std::error_code ec;
    if (fs::file_size(other / "lib/node_modules/npm/old.bin", ec) != (2u << 20)) report += "|old npm damaged";
    for (const auto& e : fs::directory_iterator(other / "lib/node_modules", ec)) {
      if (e.path().filename() != "npm") report += "|left " + e.path().filename().string();
    }
    for (const auto& e : fs::directory_iterator(local(), ec)) {
      if (e.path().filename().string().starts_with(".node-install-")) report += "|left " + e.path().filename().string();
    }
    auto now = test::run_sync(detect_local_node(ctx_));
    report += now ? "|reads " + now->version : "|reads " + now.error().message();
    return test::report_to_starter(report);
  }
  ADD_FAILURE() << "no such action: " << *action;
}

// HOME on a small file system that the release does not fit in (bin/node comes first, a large
// file later), or that even its archive does not fit in while it downloads: the install fails
// with the cause and the folder, nothing of the user's is replaced, and nothing of the attempt is
// left.
TEST_F(NodeInstall, AFullDiskFailsTheInstallWithItsCauseAndReplacesNothing) {
  const std::string big = test::incompressible_bytes(4 << 20, 7);
  auto entries = node_archive();
  entries.insert(entries.begin() + 3, test::file_entry("node-v22.14.0-linux-x64/lib/node_modules/npm/big.bin", big));
  publish(entries, ArchiveKind::Tar);
  struct Case {
    const char* when;
    std::uint64_t disk;
    std::string expected;
  };
  const Case cases[] = {
      {"unpacking", 6 << 20,
       "IO 错误: 磁盘空间不足：Write failed (node-v22.14.0-linux-x64/lib/node_modules/npm/big.bin): No "
       "space left on device"},
      {"downloading", 2 << 20, "IO 错误: 磁盘空间不足：" + local().string() + ": No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string got =
        test::run_role(kRole, role_vars("full disk", {{"DISK", std::to_string(c.disk)}, {"MOUNTS", "1"}}));
    if (got == "<no limit here>") GTEST_SKIP() << "the machine allows no mount namespace";
    EXPECT_EQ(got, c.expected + "|#!/bin/sh\necho v20.0.0\n|");
  }
}

TEST_F(NodeInstall, AFileWhereTheRuntimeNeedsAFolderStopsBeforeAnythingMoves) {
  test::write_file(local() / "bin", "not a folder");
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DependencyError::Kind::Install) << r.error().message();
  EXPECT_NE(r.error().message().find("不是文件夹"), std::string::npos) << r.error().message();
  EXPECT_EQ(test::read_file(local() / "bin"), "not a folder");
  EXPECT_FALSE(fs::exists(local() / "lib"));
  EXPECT_FALSE(fs::exists(local() / "include"));
}

// What a merge killed half-way leaves, as it was seen with ~/.local/lib a link to another file
// system: bin/node in place, npm's folder holding part of its files (bin/npm dangling), and the
// attempt's folder with its complete staged copy and the record of the merge. Until the next
// start finishes the merge, Node.js reads as not installed; the next start (a detection, or the
// next installation even when that one fails) finishes it instead of discarding the staged copy.
TEST_F(NodeInstall, AMergeKilledHalfWayIsFinishedNextAndNeverReadsAsInstalledBefore) {
  enum class Next { Detection, FailingInstall };
  for (const Next next : {Next::Detection, Next::FailingInstall}) {
    SCOPED_TRACE(next == Next::Detection ? "detection" : "a failing install");
    fs::remove_all(local());
    fs::remove_all(dir_ / "other-fs");
    const fs::path work = local() / ".node-install-k1ll3d";
    const fs::path staged = work / "staging";
    test::write_script(staged / "bin/node", "echo v22.14.0");
    fs::create_directories(staged / "bin");
    fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", staged / "bin/npm");
    test::write_script(staged / "lib/node_modules/npm/bin/npm-cli.js", "echo 10.9.2");
    test::write_file(staged / "lib/node_modules/npm/package.json", R"({"version":"10.9.2"})");
    fs::create_directories(work / "replaced");
    write_merge_record(work);
    // Half of it in place.
    fs::create_directories(dir_ / "other-fs/lib/node_modules/npm");
    fs::create_directory_symlink(dir_ / "other-fs/lib", local() / "lib");
    fs::copy_file(staged / "lib/node_modules/npm/package.json", local() / "lib/node_modules/npm/package.json");
    fs::create_directories(local() / "bin");
    fs::rename(staged / "bin/node", local() / "bin/node");

    EXPECT_EQ(test::run_sync(detect_local_node(ctx_)).error(), DependencyError::node_not_found());
    EXPECT_EQ(*test::run_sync(detect_node(ctx_, *parse_release_version("22.0.0"))), DependencyCheckResult::not_found());

    DependencyManagerOptions opts;
    opts.probe = ctx_;
    opts.node = options_;
    opts.blocking = pool_;
    DependencyManager m(opts);
    if (next == Next::FailingInstall) {
      server_.set(std::string(kDir) + kFile, {404, "", {}});
      EXPECT_FALSE(test::run_sync(m.install_dependency("nodejs")).has_value());
      publish(node_archive());
    }
    auto item = test::run_sync(m.get_dependency("nodejs"));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->status.text(), "Ok");
    EXPECT_EQ(item->version, "22.14.0");
    EXPECT_EQ(test::read_file(local() / "bin/npm"), "#!/bin/sh\necho 10.9.2\n");
    EXPECT_TRUE(fs::is_symlink(local() / "lib"));
    EXPECT_FALSE(fs::exists(work));
  }
}

// An installation killed (SIGKILL) during its merge into ~/.local, whose lib is a link to another
// file system: whatever it left reads as not installed, and the next start completes it. The kill
// comes at each rename of the merge in turn (the installer stands still in it), not after a race
// with the installer: on a busy machine a watcher that polls for the merge can see it only once it
// has ended, and a kill that comes late tests nothing.
TEST_F(NodeInstall, AKillDuringTheMergeLeavesNothingThatReadsAsInstalled) {
  const std::string big = test::incompressible_bytes(4 << 20, 11);
  auto entries = node_archive();
  entries.insert(entries.begin() + 3, test::file_entry("node-v22.14.0-linux-x64/lib/node_modules/npm/big.bin", big));
  for (int i = 0; i < 50; ++i) {
    entries.insert(entries.begin() + 3, test::file_entry(fmt::format("node-v22.14.0-linux-x64/lib/node_modules/npm/"
                                                                     "node_modules/m{}/index.js",
                                                                     i),
                                                         std::string(512, static_cast<char>('a' + i % 26))));
  }
  publish(entries, ArchiveKind::Tar);
  // Each install and each next start in a process of its own, in a role that has the other file
  // system (a mount of its own).
  const std::string got = test::run_role(
      kRole, role_vars("kills in the merge",
                       {{"OTHER", (dir_ / "other-fs").string()}, {"BIG", std::to_string(big.size())}, {"MOUNTS", "1"}}));
  if (got == "<no limit here>") GTEST_SKIP() << "the machine allows no mount namespace";
  if (got == "<no seccomp gate here>") GTEST_SKIP() << "the kernel offers no seccomp notifications";
  EXPECT_EQ(got, "ok");
}

// ~/.local/lib a link to another file system (a dotfiles layout) with room for the old npm but not
// for the new one beside it: the install fails as a full disk before anything moves, and the
// working runtime stays whole and reads as installed.
TEST_F(NodeInstall, AFullDiskAcrossFileSystemsKeepsTheWorkingRuntime) {
  const std::string big = test::incompressible_bytes(3 << 20, 5);
  auto entries = node_archive();
  entries.insert(entries.begin() + 3, test::file_entry("node-v22.14.0-linux-x64/lib/node_modules/npm/big.bin", big));
  publish(entries, ArchiveKind::Tar);
  const std::string got =
      test::run_role(kRole, role_vars("across file systems", {{"OTHER", (dir_ / "other-fs").string()}, {"MOUNTS", "1"}}));
  if (got == "<no limit here>") GTEST_SKIP() << "the machine allows no mount namespace";
  EXPECT_TRUE(got.starts_with("IO 错误: 磁盘空间不足：")) << got;
  EXPECT_TRUE(got.ends_with("No space left on device|reads 22.14.0")) << got;
}

// An attempt folder the program did not make (one whose staging is a link to the user's project,
// one made by hand) is never merged from: the finish step says so and leaves it alone.
TEST_F(NodeInstall, TheFinishStepMovesNothingItDidNotStage) {
  const fs::path proj = dir_ / "proj";
  test::write_script(proj / "bin/tool", "echo mine");
  test::write_file(proj / "lib/node_modules/mine/index.js", "mine");
  struct Case {
    const char* what;
    std::function<void(const fs::path& work)> plant;
  };
  const Case cases[] = {
      {"staging a link to the user's folder",
       [&](const fs::path& work) {
         fs::create_directories(work / "replaced");
         fs::create_directory_symlink(proj, work / "staging");
         write_merge_record(work);
       }},
      {"a folder made by hand",
       [&](const fs::path& work) {
         fs::create_directories(work / "replaced");
         fs::create_directories(work / "staging");
         fs::copy(proj, work / "staging", fs::copy_options::recursive);
         test::write_file(work / "merging", "");
       }},
      {"replaced a link",
       [&](const fs::path& work) {
         fs::create_directory_symlink(proj, work / "replaced");
         fs::create_directories(work / "staging");
         fs::copy(proj, work / "staging", fs::copy_options::recursive);
         write_merge_record(work);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local());
    const fs::path work = local() / ".node-install-planted";
    fs::create_directories(work);
    c.plant(work);
    test::LogCapture log;
    EXPECT_FALSE(finish_interrupted_node_install(local()));
    EXPECT_FALSE(node_install_unfinished(local()));
    EXPECT_EQ(test::read_file(proj / "bin/tool"), "#!/bin/sh\necho mine\n");
    EXPECT_EQ(test::read_file(proj / "lib/node_modules/mine/index.js"), "mine");
    EXPECT_FALSE(fs::exists(local() / "bin"));
    EXPECT_FALSE(fs::exists(local() / "lib"));
    EXPECT_TRUE(fs::exists(work / "merging"));
    EXPECT_GT(log.count("不是本程序创建的安装目录，不做处理: " + work.string()), 0u) << log.text();
  }
}

// A reinstall over a runtime of 400 packages, killed (SIGKILL) between moving an old package
// aside and moving the new one in (the installer stands still in that rename): the next start
// finishes the merge at once, although the killed run left its own replaced packages in the
// attempt's folder.
TEST_F(NodeInstall, AResumedMergeUsesNamesNoEarlierRunUsed) {
  auto entries = node_archive();
  constexpr int kPackages = 400;
  for (int i = 0; i < kPackages; ++i) {
    entries.push_back(test::file_entry(fmt::format("node-v22.14.0-linux-x64/lib/node_modules/aa{:04}/index.js", i),
                                       std::string(2048, 'n')));
  }
  publish(entries, ArchiveKind::Tar);
  for (int i = 0; i < kPackages; ++i) {
    test::write_file(local() / fmt::format("lib/node_modules/aa{:04}/index.js", i), "old");
  }
  test::write_script(local() / "bin/node", "echo v20.0.0");
  test::RenameGate gate;
  if (!start_install(gate)) GTEST_SKIP() << "the kernel offers no seccomp notifications";
  // The merge's renames: include in; then per package the old one aside, the new one in. The 7th
  // moves aa0002 in, after aa0000 and aa0001 are through and aa0002's old folder is aside.
  int renames = 0;
  fs::path work;
  const auto outcome = gate.run(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(local(), ec)) {
          if (fs::exists(e.path() / "merging")) {
            work = e.path();
            return ++renames == 7;
          }
        }
        return false;
      },
      std::chrono::minutes(5));
  ASSERT_EQ(outcome, test::RenameGate::Outcome::Killed);
  ASSERT_TRUE(node_install_unfinished(local()));
  EXPECT_EQ(test::read_file(local() / "lib/node_modules/aa0001/index.js"), std::string(2048, 'n'));
  EXPECT_FALSE(fs::exists(local() / "lib/node_modules/aa0002"));
  EXPECT_EQ(test::read_file(local() / "lib/node_modules/aa0003/index.js"), "old");

  test::LogCapture log;
  DependencyManagerOptions opts;
  opts.probe = ctx_;
  opts.blocking = pool_;
  DependencyManager m(opts);
  auto item = test::run_sync(m.get_dependency("nodejs"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->status.text(), "Ok") << log.text();
  for (int i = 0; i < kPackages; ++i) {
    ASSERT_EQ(test::read_file(local() / fmt::format("lib/node_modules/aa{:04}/index.js", i)), std::string(2048, 'n')) << i;
  }
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(NodeInstall, WorkFoldersOfKilledAttemptsAreRemovedButNotThoseOfRunningOnes) {
  test::write_file(local() / ".node-install-dead01/staging/bin/node", std::string(1 << 20, 'x'));
  test::write_file(local() / ".node-install-dead01/node_download.tmp", "partial");
  // Killed while it copied npm beside its place in ~/.local/lib, a link to a folder elsewhere.
  test::write_file(local() / ".node-install-dead01/staging/lib/node_modules/npm/package.json", "{}");
  test::write_file(dir_ / "elsewhere/node_modules/.npm.node-install-part-dead01/package.json", "{}");
  test::write_file(dir_ / "elsewhere/node_modules/.npm.node-install-part-other1/package.json", "{}");
  fs::create_directory_symlink(dir_ / "elsewhere", local() / "lib");
  fs::create_directories(local() / ".node-install-live01");
  const int held = ::open((local() / ".node-install-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // an attempt in progress elsewhere

  auto r = install();
  ::close(held);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(fs::exists(local() / ".node-install-dead01"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/node_modules/.npm.node-install-part-dead01"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/node_modules/.npm.node-install-part-other1"));
  EXPECT_TRUE(fs::exists(local() / ".node-install-live01"));
}

TEST_F(NodeInstall, ConcurrentInstallsShareNoFile) {
  HttpDownloader downloader(pool_);
  boost::asio::io_context io;
  std::vector<std::future<std::expected<DetectedNode, DependencyError>>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(boost::asio::co_spawn(boost::asio::make_strand(io), install_node(ctx_, downloader, *pool_, options_),
                                            boost::asio::use_future));
  }
  io.run();
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->version, "22.14.0");
  }
  EXPECT_EQ(server_.hits(std::string(kDir) + kFile), 3);
}

// Attempts waiting for the install lock hold no pool thread: the holder may need one to go on (a
// step's end comes back through the pool), so waiters in every thread would stop everything.
TEST_F(NodeInstall, WaitersForTheInstallLockLeaveThePoolFree) {
  fs::create_directories(local());
  const int held = ::open(local().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  HttpDownloader downloader(pool_);
  boost::asio::io_context io;
  std::vector<std::future<std::expected<DetectedNode, DependencyError>>> results;
  for (int i = 0; i < 2; ++i) {  // as many as the pool has threads
    results.push_back(boost::asio::co_spawn(boost::asio::make_strand(io), install_node(ctx_, downloader, *pool_, options_), boost::asio::use_future));
  }
  auto other = boost::asio::co_spawn(boost::asio::make_strand(io), pool_->run([] { return 42; }), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the pool is held by lock waiters";
  ::close(held);
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  runner.join();
  EXPECT_EQ(other.get(), 42);
}

TEST_F(NodeInstall, ManagerRecordsTheOutcome) {
  DependencyManagerOptions opts;
  opts.probe = ctx_;
  opts.npm.env = ctx_.env;
  opts.node = options_;
  opts.blocking = pool_;
  {
    DependencyManager m(opts);
    auto r = test::run_sync(m.install_dependency("nodejs"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(m.snapshot()[0].status.text(), "Ok");
    EXPECT_EQ(m.snapshot()[0].version, "22.14.0");
    // The installed runtime is what detection finds next.
    EXPECT_EQ(test::run_sync(m.get_dependency("nodejs"))->version, "22.14.0");
  }
  fs::remove_all(local());
  server_.set(std::string(kDir) + kFile, {404, "", {}});
  DependencyManager m(opts);
  auto r = test::run_sync(m.install_dependency("nodejs"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ToolInstallError::Kind::InstallFailed);
  EXPECT_TRUE(r.error().detail().starts_with("下载失败: 服务返回了错误状态: HTTP status 404 for url (")) << r.error().detail();
  EXPECT_EQ(m.snapshot()[0].status, DependencyStatus::error(r.error().detail()));
}

}  // namespace
}  // namespace brelm::brelm_agent_core::dependencies
