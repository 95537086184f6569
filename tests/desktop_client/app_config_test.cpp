// The configuration a `--config` file lays over the built-in one.
#include <desktop_client/shell/app_config.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brelm::desktop_client::shell::parse_app_config;

// A member of the wrong type is refused with its name (and its section's), so the user finds it;
// members left out keep the built-in values.
TEST(AppConfig, AWrongTypeNamesItsMember) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"window": {"width": "960"}})", "invalid configuration: window.width: type must be number, but is string"},
      {R"({"productName": 7})", "invalid configuration: productName: type must be string, but is number"},
      {R"({"networkProbeUrls": ["https://a", 1]})",
       "invalid configuration: networkProbeUrls: type must be string, but is number"},
      {R"({"updater": {"endpoints": "https://a"}})",
       "invalid configuration: updater.endpoints: type must be array, but is string"},
      {R"({"window": 5})", "invalid configuration: window: type must be object, but is number"},
      {R"({"updater": null})", "invalid configuration: updater: type must be object, but is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_app_config(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.error);
  }
  auto config = parse_app_config(R"({"window": {"title": "T"}, "productName": "P"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->window.title, "T");
  EXPECT_EQ(config->window.width, 960);
  EXPECT_EQ(config->product_name, "P");
}

// Nesting is bounded as it is for request bodies: a value nested a hundred thousand levels deep is
// refused before anything walks it, while an ordinary depth is read.
TEST(AppConfig, DeepNestingIsRefusedBeforeItIsWalked) {
  const std::string deep = R"({"x": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  auto refused = parse_app_config(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid configuration: nested deeper than 128 levels");
  const std::string fine = R"({"x": )" + std::string(100, '[') + std::string(100, ']') + R"(, "version": "1"})";
  auto read = parse_app_config(fine);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "1");
}

}  // namespace
