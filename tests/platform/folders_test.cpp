// Known folders from the environment snapshot, and the private-folder checks.
#include "../support/temp_dir.hpp"

#include <platform/folders.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace brelm::platform;
namespace fs = std::filesystem;

// With only HOME set, each folder falls back under HOME's .local/share, .cache or .local/state,
// the temporary folder is /tmp, and the runtime folder lies in /tmp with the effective user id in
// its name.
TEST(Folders, XdgVariablesAndFallbacks) {
  Environment env({{"HOME", "/home/u"}});
  EXPECT_EQ(roaming_app_data_dir(env), fs::path("/home/u/.local/share"));
  EXPECT_EQ(app_data_dir(env), fs::path("/home/u/.local/share/com.brelm.agent-desktop-client"));
  EXPECT_EQ(local_cache_dir(env), fs::path("/home/u/.cache/com.brelm.agent-desktop-client"));
  EXPECT_EQ(log_dir(env), fs::path("/home/u/.local/state/brelm-agent/logs"));
  EXPECT_EQ(temp_dir(env), fs::path("/tmp"));
  EXPECT_EQ(runtime_dir(env), fs::path("/tmp") / ("brelm-agent-" + std::to_string(geteuid())));

  // Absolute XDG values and TMPDIR replace the fallbacks, and a runtime folder under
  // XDG_RUNTIME_DIR carries no user id suffix.
  Environment xdg({{"HOME", "/home/u"},
                   {"XDG_DATA_HOME", "/d"},
                   {"XDG_CACHE_HOME", "/c"},
                   {"XDG_STATE_HOME", "/s"},
                   {"XDG_RUNTIME_DIR", "/run/user/1"},
                   {"TMPDIR", "/t"}});
  EXPECT_EQ(app_data_dir(xdg), fs::path("/d/com.brelm.agent-desktop-client"));
  EXPECT_EQ(local_cache_dir(xdg), fs::path("/c/com.brelm.agent-desktop-client"));
  EXPECT_EQ(log_dir(xdg), fs::path("/s/brelm-agent/logs"));
  EXPECT_EQ(temp_dir(xdg), fs::path("/t"));
  EXPECT_EQ(runtime_dir(xdg), fs::path("/run/user/1/brelm-agent"));

  // Relative or empty values do not count: never a folder relative to the working directory.
  Environment relative({{"HOME", "/home/u"},
                        {"XDG_DATA_HOME", "rel"},
                        {"XDG_STATE_HOME", ""},
                        {"TMPDIR", "tmp"},
                        {"XDG_RUNTIME_DIR", ""}});
  // Each relative or empty value falls back as if unset; for runtime_dir only absoluteness is
  // required.
  EXPECT_EQ(roaming_app_data_dir(relative), fs::path("/home/u/.local/share"));
  EXPECT_EQ(log_dir(relative), fs::path("/home/u/.local/state/brelm-agent/logs"));
  EXPECT_EQ(temp_dir(relative), fs::path("/tmp"));
  EXPECT_TRUE(runtime_dir(relative).is_absolute());
}

// With no HOME at all, home_dir still yields an absolute path; which path is not pinned here.
TEST(Folders, HomeWithoutHomeVariableIsStillAbsolute) {
  Environment env;
  EXPECT_TRUE(home_dir(env).is_absolute());
  EXPECT_TRUE(app_data_dir(env).is_absolute());
}

// root_ is initialised from tmp_, which works because tmp_ is declared first and members
// initialise in declaration order.
class PrivateDir : public ::testing::Test {
 protected:
  brelm::test::TempDir tmp_{"brelm-folders"};
  fs::path root_ = tmp_.path();
};

TEST_F(PrivateDir, CreatesWithOwnerOnlyAccess) {
  auto dir = root_ / "a" / "b" / "run";
  // Missing parents a and b are created too; on failure the message is printed by calling again.
  ASSERT_TRUE(ensure_private_dir(dir)) << ensure_private_dir(dir).error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared, and they must be exactly owner read, write and search.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second ensure on an existing private folder succeeds, and check_private_dir only inspects.
  EXPECT_TRUE(ensure_private_dir(dir));  // existing and fine
  EXPECT_TRUE(check_private_dir(dir));
}

TEST_F(PrivateDir, RefusesWhatOthersCouldTamperWith) {
  auto open_dir = root_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // chmod follows mkdir because mkdir's mode is reduced by the umask, while chmod sets 0777
  // exactly.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto r = ensure_private_dir(open_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PrivateDirError::Kind::OthersCanWrite);
  EXPECT_NE(r.error().message.find("writable by other users"), std::string::npos) << r.error().message;

  auto target = root_ / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  auto link = root_ / "link";
  // The link points to a private folder, yet it is still refused, so the check looks at the link
  // itself.
  fs::create_directory_symlink(target, link);
  auto l = ensure_private_dir(link);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, PrivateDirError::Kind::SymbolicLink);
  EXPECT_NE(l.error().message.find("symbolic link"), std::string::npos) << l.error().message;

  auto file = root_ / "file";
  std::ofstream(file) << "x";
  auto f = ensure_private_dir(file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, PrivateDirError::Kind::NotAFolder);
  // check_private_dir does not create anything: an absent path fails with InspectFailed.
  auto absent = check_private_dir(root_ / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, PrivateDirError::Kind::InspectFailed);
}

}  // namespace
