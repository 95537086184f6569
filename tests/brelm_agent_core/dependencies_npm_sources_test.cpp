// The npm registry choice and the tarball cache lookup: plain unit tests, no registry needed.
#include "../support/dependency_installs.hpp"

#include <brelm_agent_core/dependencies/npm_registry.hpp>
#include <brelm_agent_core/dependencies/npm_run.hpp>

#include <gtest/gtest.h>

#include <map>

namespace brelm::brelm_agent_core::dependencies {
namespace {

namespace fs = std::filesystem;

// Builds a store reader from a fixed table. A key absent from the table reads as an empty
// optional, meaning unset. A present key gives back its stored value or error unchanged, so one
// case can model unset, blank and unreadable keys.
StoreStringReader store_of(std::map<std::string, std::expected<std::optional<std::string>, std::string>> values) {
  return [values = std::move(values)](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>{};
    return it->second;
  };
}

// The cases fix the order of sources: the trimmed BRELM_NPM_REGISTRY variable, then
// setup.npm_registry, then dependency.npm_registry, then kBuiltinNpmRegistry. Blank values and a
// key whose read fails are passed over, never returned.
TEST(NpmRegistry, SourcesInOrder) {
  using Value = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    const char* what;
    platform::Environment env;
    std::map<std::string, Value> store;
    std::string expected;
  };
  const Case cases[] = {
      {"variable first", {{"BRELM_NPM_REGISTRY", " https://env.example/ "}},
       {{"setup.npm_registry", std::optional<std::string>("https://setup.example/")}}, "https://env.example/"},
      {"blank variable, setup key trimmed", {{"BRELM_NPM_REGISTRY", "   "}},
       {{"setup.npm_registry", std::optional<std::string>("  https://setup.example/  ")}}, "https://setup.example/"},
      {"setup key not text, dependency key", {},
       {{"setup.npm_registry", Value(std::unexpected("invalid type: integer `5`, expected a string"))},
        {"dependency.npm_registry", std::optional<std::string>("https://dep.example/")}},
       "https://dep.example/"},
      {"blank keys, built-in", {},
       {{"setup.npm_registry", std::optional<std::string>(" ")}, {"dependency.npm_registry", std::optional<std::string>("")}},
       std::string(kBuiltinNpmRegistry)},
      {"nothing at all", {}, {}, std::string(kBuiltinNpmRegistry)},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case's text, since all cases share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve_npm_registry(c.env, store_of(c.store)), c.expected);
  }
  // An empty environment with a null reader still yields the built-in registry rather than
  // failing.
  EXPECT_EQ(resolve_npm_registry({}, nullptr), kBuiltinNpmRegistry);
}

// The registry every npm run of the private prefix takes: only an http(s) address without blanks
// or control characters is handed to npm; any other is refused in words that name it (never
// swapped for the public mirror).
TEST(NpmRegistry, OnlyAPlainHttpAddressReachesNpm) {
  // A refusal is this fixed prefix followed by the configured text. A control character is shown
  // escaped, so byte 0x7f appears as the four characters \x7f.
  const std::string refused = "npm registry 地址无效（须以 http:// 或 https:// 开头，且不含空白或控制字符）: ";
  const std::pair<std::string, std::string> cases[] = {
      {"https://registry.example/", "https://registry.example/"},
      {"http://127.0.0.1:4873/", "http://127.0.0.1:4873/"},
      {"registry.example.com", refused + "registry.example.com"},
      {"file:///tmp/registry", refused + "file:///tmp/registry"},
      {"--registry=https://evil.example/", refused + "--registry=https://evil.example/"},
      {"https://a.example/ --global", refused + "https://a.example/ --global"},
      {"https://a.example/\x7f", refused + "https://a.example/\\x7f"},
  };
  for (const auto& [configured, used] : cases) {
    SCOPED_TRACE(configured);
    const platform::Environment env{{"BRELM_NPM_REGISTRY", configured}};
    const auto got = npm_registry_for_runs(env, nullptr);
    // A refused address is compared through its error text, so one table covers both accepted and
    // refused values.
    EXPECT_EQ(got ? *got : got.error(), used);
  }
}

TEST(NpmTarballCache, ExactNameAndHighestVersion) {
  test::TempDir base;
  auto dir = npm_tarball_cache_dir(base.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, base / "npm-tarballs");
  // With no cached files yet, the lookup succeeds with no match rather than an error.
  EXPECT_EQ(find_cached_tarball(base.path(), "mcp-stdio-proxy").value(), std::nullopt);

  // A scoped name drops the '@' and turns '/' into '-': "@scope/tool" at 1.2.3 gives
  // scope-tool-1.2.3.tgz.
  EXPECT_EQ(tarball_file_name("@scope/tool", "1.2.3"), "scope-tool-1.2.3.tgz");
  for (const char* f : {"mcp-stdio-proxy-0.1.47.tgz", "mcp-stdio-proxy-0.1.48.tgz", "mcp-stdio-proxy-0.1.9.tgz",
                        "mcp-stdio-proxy-0.1.49-beta.1.tgz", "mcp-stdio-proxy-0.2.0.TGZ",
                        "mcp-stdio-proxy-extra-9.9.9.tgz", "mcp-stdio-proxy-latest.tgz",
                        "anthropic-ai-claude-code-2.0.1.tgz", "claude-code-3.0.0.tgz"}) {
    test::write_file(*dir / f, "x");
  }
  // The newest file on disk is an older version: times play no part.
  fs::last_write_time(*dir / "mcp-stdio-proxy-0.1.47.tgz", fs::file_time_type::clock::now());
  fs::last_write_time(*dir / "mcp-stdio-proxy-0.1.48.tgz",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
  // 0.1.49-beta.1 wins, and the 0.2.0 file with an upper-case .TGZ extension is not counted.
  EXPECT_EQ(find_cached_tarball(base.path(), "mcp-stdio-proxy").value(), *dir / "mcp-stdio-proxy-0.1.49-beta.1.tgz");
  fs::remove(*dir / "mcp-stdio-proxy-0.1.49-beta.1.tgz");
  // With the beta gone, 0.1.48 beats 0.1.9, so version parts compare as numbers (48 > 9), not as
  // text.
  EXPECT_EQ(find_cached_tarball(base.path(), "mcp-stdio-proxy").value(), *dir / "mcp-stdio-proxy-0.1.48.tgz");
  // The name must match exactly up to the version. mcp-stdio-proxy-extra finds its own file, and
  // the shorter name above never took the 9.9.9 file.
  EXPECT_EQ(find_cached_tarball(base.path(), "mcp-stdio-proxy-extra").value(),
            *dir / "mcp-stdio-proxy-extra-9.9.9.tgz");
  EXPECT_EQ(find_cached_tarball(base.path(), "@anthropic-ai/claude-code").value(),
            *dir / "anthropic-ai-claude-code-2.0.1.tgz");
  // "mcp" finds nothing, although several cached files begin with "mcp-".
  EXPECT_EQ(find_cached_tarball(base.path(), "mcp").value(), std::nullopt);
}

// A plain file where the cache folder should be makes the lookup fail with an error, not return an
// empty result.
TEST(NpmTarballCache, UnusableCacheFolder) {
  test::TempDir base;
  test::write_file(base / "npm-tarballs", "a file, not a folder");
  auto r = find_cached_tarball(base.path(), "tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建 npm 缓存目录失败: ")) << r.error();
}

}  // namespace
}  // namespace brelm::brelm_agent_core::dependencies
