// The service launcher's reading of npm ".cmd" shims: Windows path rules on an in-memory tree.
#include "support/npm_shim.hpp"

#include <agent_abstraction/launch/windows_launch.hpp>

#include <gtest/gtest.h>

using namespace brelm::agent_abstraction;
using brelm::platform::MemoryFileSystem;

namespace {

using brelm::test::npm_shim;

// A rooted second part keeps only the first part's drive: C:\npm plus \node_modules\a.js gives
// C:\node_modules\a.js. normalize turns / into \, drops "." and resolves "..". At a drive root
// ".." stops (C:/x/../../y gives C:\y), but a relative path keeps its leading "..".
TEST(WinPath, JoinOnDriveAndNormalize) {
  EXPECT_EQ(winpath::join_on_drive(R"(C:\npm)", R"(\node_modules\a.js)"), R"(C:\node_modules\a.js)");
  EXPECT_EQ(winpath::join_on_drive(R"(C:\npm)", R"(node_modules\a.js)"), R"(C:\npm\node_modules\a.js)");
  EXPECT_EQ(winpath::normalize(R"(C:\x\bin\..\pkg\.\bin.js)"), R"(C:\x\pkg\bin.js)");
  EXPECT_EQ(winpath::normalize("C:/x/../../y"), R"(C:\y)");
  EXPECT_EQ(winpath::normalize(R"(..\a\..\b)"), R"(..\b)");
}

// A case yields an entry only if the resulting path exists in the in-memory tree. In the first
// case, the quoted piece lands at C:\node_modules\pkg\cli.js, which is absent. The reading of the
// whole line under the shim's folder then finds C:\npm\bin\node_modules\pkg\cli.js.
TEST(ServiceCmdShim, ReadsTheEntryTheWayTheServiceLauncherDoes) {
  const std::string shim = R"(C:\npm\bin\tool.cmd)";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> files;
    std::optional<std::string> entry;
  } cases[] = {
      {"usual npm shim: the quoted piece lands at the drive root, the whole line finds it",
       npm_shim(R"(%dp0%\node_modules\pkg\cli.js)"), {R"(C:\npm\bin\node_modules\pkg\cli.js)"},
       R"(C:\npm\bin\node_modules\pkg\cli.js)"},
      {"the quoted piece wins when its drive-root candidate exists", npm_shim(R"(%dp0%\node_modules\pkg\cli.js)"),
       {R"(C:\node_modules\pkg\cli.js)", R"(C:\npm\bin\node_modules\pkg\cli.js)"}, R"(C:\node_modules\pkg\cli.js)"},
      {"a step up is kept, then normalised away", "node \"%~dp0\\..\\pkg\\bin.js\" %*",
       {R"(C:\npm\pkg\bin.js)"}, R"(C:\npm\pkg\bin.js)"},
      {"lines beginning with @ are skipped even when they run node", "@\"%~dp0\\node.exe\" \"%~dp0\\a.js\" %*",
       {R"(C:\npm\bin\a.js)"}, std::nullopt},
      {"labels are skipped", ":node %dp0%\\a.js", {R"(C:\npm\bin\a.js)"}, std::nullopt},
      {"node and a placeholder but no script", "IF EXIST \"%dp0%\\node.exe\" (", {}, std::nullopt},
      {"neither node nor .js mentioned", "call %dp0%\\a.cjs", {R"(C:\npm\bin\a.cjs)"}, std::nullopt},
      {"no placeholder", "node a.js", {R"(C:\npm\bin\a.js)"}, std::nullopt},
      {"upper-case extension: only the whole line matches it", "node \"%dp0%/lib/CLI.JS\"",
       {R"(C:\npm\bin\lib\CLI.JS)"}, R"(C:\npm\bin\lib\CLI.JS)"},
      {"earliest extension ends the path", "node %dp0%\\x.mjs.js", {R"(C:\npm\bin\x.mjs)"}, R"(C:\npm\bin\x.mjs)"},
  };
  for (auto& c : cases) {
    MemoryFileSystem fs(MemoryFileSystem::Style::Windows);
    fs.add_file(shim, c.text);
    for (auto& f : c.files) fs.add_file(f, "");
    // Each case gets a fresh tree holding only the shim and that case's files.
    EXPECT_EQ(parse_service_cmd_shim(shim, fs), c.entry) << c.name;
  }
  MemoryFileSystem fs(MemoryFileSystem::Style::Windows);
  // The shim file itself is absent, so nothing is read.
  EXPECT_EQ(parse_service_cmd_shim(shim, fs), std::nullopt);  // missing shim
}

}  // namespace
