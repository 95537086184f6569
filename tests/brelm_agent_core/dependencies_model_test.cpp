// The dependency model's texts, the version parsers and comparisons, checksum lists, npm listings.
#include <brelm_agent_core/dependencies/checkers.hpp>
#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/model.hpp>
#include <brelm_agent_core/dependencies/node_install.hpp>
#include <brelm_agent_core/dependencies/npm_tools.hpp>
#include <brelm_agent_core/dependencies/version.hpp>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace brelm::brelm_agent_core::dependencies {
namespace {

TEST(DependencyModel, StatusAndErrorTexts) {
  EXPECT_EQ(DependencyStatus(DependencyStatus::Kind::Checking).text(), "Checking");
  EXPECT_EQ(DependencyStatus(DependencyStatus::Kind::Ok).text(), "Ok");
  EXPECT_EQ(DependencyStatus::error("bad \"x\"\n").text(), "Error(\"bad \\\"x\\\"\\n\")");
  EXPECT_EQ(DependencyStatus::error("a"), DependencyStatus::error("a"));
  EXPECT_NE(DependencyStatus::error("a"), DependencyStatus::error("b"));

  EXPECT_EQ(DependencyError::node_not_found().message(), "Node.js 未找到");
  EXPECT_EQ(DependencyError::command_failed("x").message(), "执行命令失败: x");
  EXPECT_EQ(DependencyError::version_parse("x").message(), "版本解析失败: x");
  EXPECT_EQ(DependencyError::download("x").message(), "下载失败: x");
  EXPECT_EQ(DependencyError::install("x").message(), "安装失败: x");
  EXPECT_EQ(DependencyError::io("x").message(), "IO 错误: x");

  EXPECT_EQ(ToolInstallError::install_failed("x").message(), "安装失败: x");
  EXPECT_EQ(ToolInstallError::not_found("x").message(), "未找到: x");
  EXPECT_EQ(ToolInstallError::command_failed("x").message(), "命令执行失败: x");
  EXPECT_EQ(ToolInstallError::tool_not_found("x").message(), "工具不支持安装: x");
  EXPECT_EQ(ToolInstallError::tool_not_found("a\"b").debug(), "ToolNotFound(\"a\\\"b\")");
}

TEST(DependencyVersions, ToolParsers) {
  struct Case {
    VersionParser parser;
    const char* output;
    std::optional<std::string> version;  // nothing: VersionParse with `error`
    const char* error;
  };
  const Case cases[] = {
      {parse_curl_version, "curl 8.4.0 (x86_64-pc-linux-gnu) libcurl/8.4.0", "8.4.0", ""},
      {parse_curl_version, "curl", std::nullopt, "无法解析 cURL 版本"},
      {parse_cargo_version, "cargo 1.75.0 (1d8b05cdd 2023-11-20)", "1.75.0", ""},
      {parse_cargo_version, "", std::nullopt, "无法解析 Rust 版本"},
      {parse_jq_version, "jq-1.7.1\n", "1.7.1", ""},
      {parse_jq_version, "1.6", "1.6", ""},
      {parse_jq_version, "jq-jq-1", "jq-1", ""},
      {parse_ffmpeg_version, "ffmpeg version 6.1 Copyright (c) 2000-2023", "6.1", ""},
      {parse_ffmpeg_version, "ffmpeg version ", "", ""},
      {parse_ffmpeg_version, "ffmpeg 6.1", std::nullopt, "无法解析 FFmpeg 版本"},
      {parse_pandoc_version, "pandoc 3.1.9\nFeatures: +server", "3.1.9", ""},
      {parse_pandoc_version, "3.1.9", "3.1.9", ""},
      {parse_pandoc_version, "C:\\bin\\pandoc.exe 3.1", std::nullopt, "无法解析 Pandoc 版本"},
      {parse_pandoc_version, "   ", std::nullopt, "无法解析 Pandoc 版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = c.parser(c.output);
    if (c.version) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.version);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), DependencyError::version_parse(c.error));
    }
  }
}

TEST(DependencyVersions, ProgramOutputs) {
  EXPECT_EQ(parse_git_version("git version 2.43.0.windows.1\n").value(), "2.43.0.windows.1");
  EXPECT_EQ(parse_git_version(" git version 2.4").error(),
            DependencyError::version_parse("无法解析版本输出:  git version 2.4"));
  EXPECT_EQ(parse_git_version("git version ").error(), DependencyError::version_parse("无法解析版本: git version "));
  EXPECT_EQ(parse_docker_version("Docker version 24.0.7, build afdd53b").value(), "24.0.7");
  EXPECT_EQ(parse_docker_version("Docker version 24.0.7,, build").value(), "24.0.7");
  EXPECT_FALSE(parse_docker_version("podman version 4").has_value());
  EXPECT_EQ(parse_python_version("Python 3.12.1\n").value(), "3.12.1");
  EXPECT_EQ(parse_python_version("warning\r\nPython 3.11.4\r\n").value(), "3.11.4");
  EXPECT_FALSE(parse_python_version("").has_value());
}

// The probes' readings: Node.js's, uv's, and the first version-like word of any tool's.
TEST(DependencyVersions, ProbeReadings) {
  using Reading = std::optional<std::string> (*)(std::string_view);
  const auto node = [](std::string_view out) -> std::optional<std::string> { return node_version_from_output(out); };
  const struct {
    Reading read;
    std::string output;
    std::optional<std::string> version;
  } cases[] = {
      {node, "v22.14.0\n", "22.14.0"},
      {node, " vv20.1.0 ", "20.1.0"},
      {node, "22.0.0", "22.0.0"},
      {node, "", ""},
      {uv_version_from_output, "uv 0.5.11 (abc 2024-12-01)\n", "0.5.11"},
      {uv_version_from_output, "  uv\t0.4.30\n", "0.4.30"},
      {uv_version_from_output, "0.5.0\n", std::nullopt},
      {uv_version_from_output, "", std::nullopt},
      {first_version_word, "uv 0.5.11 (abc 2024-12-01)", "0.5.11"},
      {first_version_word, "v22.14.0\n", "22.14.0"},
      {first_version_word, "tool version 1.2.3", "1.2.3"},
      {first_version_word, "  no digits here ", "no digits here"},
      {first_version_word, "  \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.output), c.version) << c.output;
}

TEST(DependencyVersions, GitMinimumPadsMissingParts) {
  struct Case {
    const char* version;
    bool ok;
  };
  const Case cases[] = {
      {"2.43.0.windows.1", true}, {"2.20", true},  {"2.20.0", true}, {"2.19.9", false},
      {"2.20.0.1", true},         {"3", true},     {"2", false},     {"1.99.99", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(git_meets_minimum("2.20.0", c.version).value(), c.ok);
  }
  // Against 2.20.1, a "2.20" is below: the missing patch counts as zero.
  EXPECT_FALSE(git_meets_minimum("2.20.1", "2.20").value());
  EXPECT_EQ(git_meets_minimum("2.20.0", "abc").error(), DependencyError::version_parse("无效版本号: abc"));
}

TEST(DependencyVersions, ReleaseMinimums) {
  auto node_min = *parse_release_version("22.0.0");
  auto python_min = *parse_release_version("3.8.0");
  EXPECT_TRUE(node_meets_minimum(node_min, "22.14.0").value());
  EXPECT_TRUE(node_meets_minimum(node_min, "22.0.0").value());
  EXPECT_FALSE(node_meets_minimum(node_min, "21.7.3").value());
  EXPECT_FALSE(node_meets_minimum(node_min, "22.0.0-rc.1").value());  // a pre-release orders below
  EXPECT_TRUE(node_meets_minimum(node_min, "22.1").value());          // missing parts are zero
  EXPECT_EQ(node_meets_minimum(node_min, "abc").error(), DependencyError::version_parse("abc"));
  EXPECT_TRUE(python_meets_minimum(python_min, "3.13.0rc1").value());
  EXPECT_TRUE(python_meets_minimum(python_min, "3.8").value());
  EXPECT_FALSE(python_meets_minimum(python_min, "3.7.17").value());
  EXPECT_FALSE(python_meets_minimum(python_min, "2.7.18").value());
}

TEST(DependencyVersions, SemverOrder) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i]);
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_release(*a, *b), 0);
    EXPECT_GT(compare_release(*b, *a), 0);
  }
  for (const char* bad : {"1.0", "1.0.0.0", "extra-1.0.0", "1.0.0-", "v1.0.0", ""}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
  EXPECT_EQ(compare_release(*parse_semver("1.0.0+build.1"), *parse_semver("1.0.0")), 0);
}

TEST(DependencyVersions, GitLocationLabels) {
  EXPECT_EQ(git_location("/Library/Developer/CommandLineTools/usr/bin/git"), "xcode");
  EXPECT_EQ(git_location("/usr/local/bin/git"), "other");
  EXPECT_EQ(git_location("/opt/homebrew/bin/git"), "other");
  EXPECT_EQ(git_location("/usr/bin/git"), "system");
  EXPECT_EQ(git_location("/USR/LOCAL/bin/git"), "system");
}

TEST(NodeRelease, UrlsAndChecksums) {
  NodeRelease r;
  r.arch = "x64";
  r.mirror = "https://mirror.example/mirrors/node";
  EXPECT_EQ(r.file_name(), "node-v22.14.0-linux-x64.tar.xz");
  EXPECT_EQ(r.archive_url(), "https://mirror.example/mirrors/node/v22.14.0/node-v22.14.0-linux-x64.tar.xz");
  EXPECT_EQ(r.checksums_url(), "https://mirror.example/mirrors/node/v22.14.0/SHASUMS256.txt");

  const std::string a(64, 'a'), b(64, 'B');
  const std::string sums = a + "  node-v22.14.0-linux-x64.tar.gz\n" + b + " *node-v22.14.0-linux-x64.tar.xz\n" +
                           "short  node-v22.14.0-linux-arm64.tar.xz\n";
  EXPECT_EQ(find_checksum(sums, "node-v22.14.0-linux-x64.tar.xz"), std::string(64, 'b'));
  EXPECT_EQ(find_checksum(sums, "node-v22.14.0-linux-x64.tar.gz"), a);
  EXPECT_EQ(find_checksum(sums, "node-v22.14.0-linux-arm64.tar.xz"), std::nullopt);
  EXPECT_EQ(find_checksum(sums, "node-v22.14.0-linux-x64.tar"), std::nullopt);
}

TEST(NpmTools, ListingAndNames) {
  const char* json = R"({"dependencies":{"opencode":{"version":"0.3.1"},
      "@anthropic-ai/claude-code":{"version":"2.0.1"},
      "other":{"version":"1.0.0","resolved":"mentions opencode and npm"}}})";
  EXPECT_EQ(parse_npm_list_json("opencode", json), (NpmToolStatus{"opencode", "0.3.1", true}));
  EXPECT_EQ(parse_npm_list_json("@anthropic-ai/claude-code", json)->version, "2.0.1");
  // Mentioned only inside another package's data: not installed.
  EXPECT_EQ(parse_npm_list_json("npm", json), std::nullopt);
  EXPECT_EQ(parse_npm_list_json("opencode", "{}"), std::nullopt);
  EXPECT_EQ(parse_npm_list_json("opencode", "not json opencode"), std::nullopt);

  for (const char* ok : {"npm", "opencode", "@anthropic-ai/claude-code", "a.b_c~d", "Old-Name"}) {
    EXPECT_TRUE(is_valid_npm_package_name(ok)) << ok;
  }
  for (const char* bad : {"", "--prefix=/", "-g", ".hidden", "_x", "a b", "@scope", "@/x", "a/b", "x;rm"}) {
    EXPECT_FALSE(is_valid_npm_package_name(bad)) << bad;
  }
  NpmToolOptions with_node;
  with_node.node_path = "/opt/node/bin/node";
  EXPECT_EQ(NpmToolManager(with_node).runner().program, "/opt/node/bin/npm");
  EXPECT_EQ(NpmToolManager(NpmToolOptions{}).runner().program, "npm");
}

}  // namespace
namespace {

// An install script may leave anything in the private prefix: a FIFO as a package's manifest is
// passed over at once (the package then declares nothing), never waited on.
TEST(NpmTools, AFifoAsAPackagesManifestIsNeverWaitedOn) {
  const brelm::test::TempDir tmp("brelm-fifo-manifest");
  const auto& dir = tmp.path();
  ASSERT_EQ(::mkfifo((dir / "package.json").c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return missing_bin_entries(dir, std::nullopt); });
  const bool answered = brelm::test::eventually(
      [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30));
  if (!answered) {
    const int writer = ::open((dir / "package.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);  // the reader then sees the end
    read.wait();
  }
  EXPECT_TRUE(answered) << "the manifest's open waited on the FIFO";
  EXPECT_TRUE(read.get().empty());
}

TEST(Versions, Comparing) {
  struct Case {
    const char* v;
    const char* min;
    bool at_least;
  } cases[] = {
      {"22.14.0", "22.0.0", true}, {"22", "22.0.0", true},     {"v22.1.0", "22.0.0", false},
      {"0.4.30", "0.5.0", false},  {"0.5.0-beta", "0.5.0", true}, {"1.2.3rc1", "1.2.3", true},
      {" +1.0.0", "1.0.0", true},  {"++1.0.0", "1.0.0", false},  {"4294967296.0.0", "1.0.0", false},
  };
  for (auto& c : cases) EXPECT_EQ(version_at_least(c.v, c.min), c.at_least) << c.v << " vs " << c.min;
}

}  // namespace
}  // namespace brelm::brelm_agent_core::dependencies
