// Installation progress on the dependencies page of the real program: without a packaged
// Node.js, the user downloads it from a slow mirror on 127.0.0.1 and sees the bytes as a bar
// (held half-way until the test has seen it), a refused download ends as "failed" with its
// reason, and an npm install on the downloaded runtime shows its stages.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"
#include "../support/slow_http_server.hpp"

#include <brelm_agent_core/dependencies/node_install.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace deps = brelm::brelm_agent_core::dependencies;

// npm of the downloaded runtime: every run takes a second, and the install waits (at most five
// minutes) until the test has seen its stage: a stage of a second can pass unseen on a busy machine.
constexpr const char* kSlowNpm = R"NPM(#!/bin/sh
gate='@GATE@'
sleep 1
cmd="$1"; shift
case "$cmd" in
  view) exit 1 ;;
  pack)
    spec="$1"; dest="$3"; name="${spec%@*}"; [ "$name" = "$spec" ] && name="$spec"
    file="$name-1.0.0.tgz"; echo "$name 1.0.0" > "$dest/$file"; echo "$file"; exit 0 ;;
  install)
    i=0; while [ ! -e "$gate" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done
    src="$1"; prefix="$3"; read name version < "$src"
    mkdir -p "$prefix/node_modules/$name" "$prefix/node_modules/.bin"
    printf '{"name":"%s","version":"%s"}' "$name" "$version" > "$prefix/node_modules/$name/package.json"
    printf '#!/bin/sh\nexit 0\n' > "$prefix/node_modules/.bin/$name"; chmod +x "$prefix/node_modules/.bin/$name"
    exit 0 ;;
esac
exit 0
)NPM";

class InstallProgressPage : public brelm::test::DrivenProgramTest {
 protected:
  fs::path install_gate() const { return tmp_.path() / "install-gate"; }

  // A Node.js-shaped release archive (tar.gz) with 2 MiB that do not compress, and its checksum.
  std::string make_release() {
    const fs::path top = tmp_.path() / "release" / ("node-v22.14.0-linux-" + deps::NodeRelease::default_arch());
    brelm::test::write_program(top / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
    std::string npm = kSlowNpm;
    npm.replace(npm.find("@GATE@"), 6, install_gate().string());
    brelm::test::write_program(top / "bin" / "npm", npm);
    std::mt19937 random(7);
    std::string noise(2 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    fs::create_directories(top / "lib");
    std::ofstream(top / "lib" / "weight.bin", std::ios::binary) << noise;
    const fs::path archive = tmp_.path() / "release.tar.gz";
    const std::string command = "tar -czf '" + archive.string() + "' -C '" + top.parent_path().string() + "' '" +
                                top.filename().string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(archive, std::ios::binary);
    release_ = std::string(std::istreambuf_iterator<char>(in), {});
    return deps::sha256_file(archive).value();
  }

  void publish(const std::string& sha, std::optional<std::size_t> hold_at) {
    const std::string file = "node-v22.14.0-linux-" + deps::NodeRelease::default_arch() + ".tar.xz";
    mirror_.set("/node/v22.14.0/SHASUMS256.txt", {200, sha + "  " + file + "\n"});
    mirror_.set("/node/v22.14.0/" + file, {200, release_, 64 * 1024, 20ms, hold_at});
  }

  std::string attr(const std::string& testid, const std::string& name) {
    const json v = eval("(document.querySelector('[data-testid=\"" + testid + "\"]') || {getAttribute: () => null})" +
                        ".getAttribute('" + name + "')");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  brelm::test::SlowHttpServer mirror_;
  std::string release_;
};

TEST_F(InstallProgressPage, NodeDownloadShowsItsBytesFailuresAndNpmStages) {
  const std::string sha = make_release();
  // uv is packaged beside the program; Node.js is not.
  brelm::test::write_program(tmp_.path() / "bin" / "resources" / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11'\n");
  program_env_["BRELM_NODE_MIRROR"] = mirror_.url("/node");
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  ASSERT_NE(wait_testid("main-window"), "");
  open_page("dependencies");

  // A release whose checksum does not match: the download ends as a failure with its reason, in words.
  publish(std::string(64, 'a'), std::nullopt);
  click(wait_testid("runtime-node-download"));
  ASSERT_TRUE(wait_until([&] { return attr("runtime-node-download-view", "data-stage") == "failed"; }))
      << page_text();
  EXPECT_EQ(text_of(wait_testid("runtime-node-error")), "无法下载 Node.js：下载的文件校验不符，可能已损坏或被篡改") << page_text();
  EXPECT_FALSE(fs::exists(tmp_.path() / ".local" / "bin" / "node"));

  // The true checksum, the archive held back half-way: the bar stands at the bytes received.
  const std::size_t half = release_.size() / 2;
  publish(sha, half);
  click(wait_testid("runtime-node-download"));
  const std::string expected = std::to_string(half * 100 / release_.size());
  ASSERT_TRUE(wait_until([&] { return attr("runtime-node-progress", "data-percent") == expected; }))
      << attr("runtime-node-progress", "data-percent") << "\n" << page_text();
  EXPECT_TRUE(page_shows("下载 Node.js: 1.0 MB / 2.0 MB")) << page_text();
  screenshot("dependencies-node-download");
  mirror_.release();
  ASSERT_TRUE(wait_until([&] { return text_of(wait_testid("runtime-node")).find("已就绪") != std::string::npos; }))
      << page_text();
  EXPECT_TRUE(fs::exists(tmp_.path() / ".local" / "bin" / "node"));
  EXPECT_TRUE(find_testid("runtime-node-download").empty());

  // An npm install on the downloaded runtime names its stages while it runs, each in the
  // program's words once (the page notes every line it shows).
  // Its button shows once the page has taken in the new runtime.
  ASSERT_TRUE(wait_until([&] {
    return eval("!!document.querySelector('[data-testid=\"package-brelmcode\"] button')") == true;
  })) << page_text();
  // Each stage lasts about a second: the page notes them as they come, as a poll from here can
  // come too late for one on a busy machine.
  eval("(window.__stages = [], window.__stageKeys = [], new MutationObserver(() => {"
       " const e = document.querySelector('[data-testid=\"package-stage-brelmcode\"]');"
       " if (e && !window.__stages.includes(e.innerText)) window.__stages.push(e.innerText);"
       " const key = e && e.getAttribute('data-stage');"
       " if (key && !window.__stageKeys.includes(key)) window.__stageKeys.push(key);"
       "}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true}), 1)");
  eval("document.querySelector('[data-testid=\"package-brelmcode\"] button').click(), 1");
  json stages;
  ASSERT_TRUE(wait_until([&] {
    stages = eval("window.__stageKeys");
    return std::find(stages.begin(), stages.end(), json("install")) != stages.end();
  })) << stages << "\n" << page_text();
  std::ofstream{install_gate()}.flush();  // the install may end now
  EXPECT_EQ(std::find(stages.begin(), stages.end(), json("waiting")), stages.end()) << stages;
  const json lines = eval("window.__stages");
  EXPECT_NE(std::find(lines.begin(), lines.end(), json("查询 npm registry 最新版本")), lines.end()) << lines;
  for (const auto& line : lines) EXPECT_EQ(line.get<std::string>().find("查询最新版本"), std::string::npos) << lines;
  EXPECT_TRUE(wait_until([&] { return fs::exists(data_dir() / "node_modules" / "brelmcode" / "package.json"); }));
}

}  // namespace
