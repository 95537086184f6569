// The environment snapshot and the PATH list helpers.
#include <platform/environment.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace brelm::platform;

// get returns the value captured, including characters such as '=' and ':', and a name absent from
// the process yields an empty optional.
TEST(Environment, CaptureSeesTheProcessEnvironment) {
  // Set before any thread of this test program starts.
  ASSERT_EQ(::setenv("BRELM_ENV_TEST_VALUE", "a=b:c", 1), 0);
  auto env = Environment::capture();
  EXPECT_EQ(env.get("BRELM_ENV_TEST_VALUE"), "a=b:c");
  // Whether BRELM_TEST is set depends on how the tests are run, so the expectation is built from
  // getenv and holds either way.
  EXPECT_EQ(env.get("BRELM_TEST"), std::getenv("BRELM_TEST") ? std::optional<std::string>(std::getenv("BRELM_TEST")) : std::nullopt);
  EXPECT_FALSE(env.get("BRELM_ENV_TEST_SURELY_ABSENT"));
  // A snapshot: later changes to the process do not show.
  ASSERT_EQ(::unsetenv("BRELM_ENV_TEST_VALUE"), 0);
  EXPECT_TRUE(env.contains("BRELM_ENV_TEST_VALUE"));
}

TEST(Environment, EditsStayInTheSnapshot) {
  // An empty value still counts as present: get returns it, while get_non_empty treats it as
  // absent.
  Environment env({{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_FALSE(env.get_non_empty("EMPTY"));
  env.set("A", "2");
  env.set("B", "3");
  env.unset("EMPTY");
  // Unsetting an absent name has no effect, so vars() then holds exactly A and B.
  env.unset("NOT_THERE");
  EXPECT_EQ(env.vars(), (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
  // A copy is independent: changing it leaves the original's value at "2".
  Environment copy = env;
  copy.set("A", "x");
  EXPECT_EQ(env.get("A"), "2");
}

TEST(Environment, PathLists) {
  EXPECT_EQ(kPathListSeparator, ':');
  struct Case {
    const char* list;
    std::vector<std::string> dirs;
  } cases[] = {
      {"", {}},
      {":::", {}},
      {"/a", {"/a"}},
      {"/a::/b:", {"/a", "/b"}},
      {":/usr/bin:/bin", {"/usr/bin", "/bin"}},
  };
  // Empty entries are dropped wherever they fall, so "/a::/b:" yields {"/a", "/b"} and "" or ":::"
  // yields no folders.
  for (const auto& c : cases) EXPECT_EQ(split_path_list(c.list), c.dirs) << c.list;
  // Entries are joined with ':' as they stand, spaces included, and an empty list joins to "".
  EXPECT_EQ(join_path_list({"/a", "/b c"}), "/a:/b c");
  EXPECT_EQ(join_path_list({}), "");
}

// set_process_variable changes what every later capture sees, the last value winning, while getenv
// still finds nothing; PATH is put back at the end so later tests see the original.
TEST(Environment, ProcessVariablesReachLaterCapturesWithoutTheCEnvironment) {
  // PATH is always in the test's environment: the overlay must win over it.
  const auto before = Environment::capture().get("PATH");
  ASSERT_TRUE(before.has_value());
  Environment::set_process_variable("BRELM_TEST_OVERLAY", "one");
  Environment::set_process_variable("BRELM_TEST_OVERLAY", "two");
  EXPECT_EQ(Environment::capture().get("BRELM_TEST_OVERLAY"), "two");
  EXPECT_EQ(::getenv("BRELM_TEST_OVERLAY"), nullptr) << "the C environment is left alone";
  Environment::set_process_variable("PATH", "/overlay/bin");
  EXPECT_EQ(Environment::capture().get("PATH"), "/overlay/bin");
  Environment::set_process_variable("PATH", *before);
}

}  // namespace
