// The tests' own temporary folder (tests/support/temp_dir.hpp).
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;

TEST(TestTempDir, IsPrivateAndGoesWithAllItHolds) {
  fs::path kept;
  {
    TempDir dir("brelm-tempdir");
    kept = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(dir / "a" / "b");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);  // a test took its rights away
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A folder that cannot be made is an exception its test reports, not the end of the program.
TEST(TestTempDir, AFolderThatCannotBeMadeFailsOnlyItsTest) {
  EXPECT_THROW(TempDir("no-such-folder-of-the-test/dir"), std::system_error);
}

}  // namespace
}  // namespace brelm::test
