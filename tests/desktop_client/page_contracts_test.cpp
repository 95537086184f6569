// What the page and the program must agree on besides the commands, each written once in a file
// the page builds from (ui/src/lib/store.json: the settings keys and defaults; minimumVersions.json:
// the oldest Node.js and uv): the program's own keys, defaults and minimums are held to those files
// here, so a value changed on one side only fails this test rather than a user's settings.
#include "support/command_harness.hpp"
#include "support/fake_npm.hpp"

#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/npm_registry.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
namespace shell = desktop_client::shell;
namespace deps = brelm_agent_core::dependencies;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json read_page_file(const std::string& name) {
  std::ifstream in(fs::path(BRELM_SOURCE_DIR) / "ui" / "src" / "lib" / name);
  EXPECT_TRUE(in.good()) << name;
  return ordered_json::parse(in, nullptr, false);
}

std::string text_at(const ordered_json& doc, std::string_view section, std::string_view name) {
  const auto s = doc.find(section);
  if (s == doc.end() || !s->contains(name) || !(*s)[std::string(name)].is_string()) return "<missing>";
  return (*s)[std::string(name)].get<std::string>();
}

// Every key the program reads is the page's key of the same meaning, or one the page leaves alone.
TEST(PageContracts, TheProgramReadsTheKeysThePageWrites) {
  const ordered_json file = read_page_file("store.json");
  ASSERT_TRUE(file.is_object()) << "store.json does not parse";
  const struct {
    std::string_view section, name, program;
  } keys[] = {
      {"keys", "setupAgentPort", shell::kAgentPortKey},
      {"keys", "setupFileServerPort", shell::kFileServerPortKey},
      {"keys", "setupMcpProxyPort", shell::kMcpProxyPortKey},
      {"keys", "setupWorkspaceDir", shell::kWorkspaceDirKey},
      {"keys", "setupMcpProxyConfig", shell::kMcpProxyConfigKey},
      {"keys", "lanproxyServerHost", shell::kLanProxyServerHostKey},
      {"keys", "lanproxyServerPort", shell::kLanProxyServerPortKey},
      {"keys", "authSavedKey", shell::kAuthSavedKeyKey},
      {"programKeys", "setupFileServerCaptureOutput", shell::kFileServerCaptureOutputKey},
      {"programKeys", "setupNpmRegistry", deps::kSetupNpmRegistryKey},
      {"programKeys", "dependencyNpmRegistry", deps::kDependencyNpmRegistryKey},
  };
  for (const auto& k : keys) EXPECT_EQ(text_at(file, k.section, k.name), k.program) << k.section << "." << k.name;

  // The registry lookup asks the store for its two keys, in this order.
  std::vector<std::string> asked;
  deps::resolve_npm_registry(platform::Environment{}, [&](std::string_view key) {
    asked.emplace_back(key);
    return std::expected<std::optional<std::string>, std::string>(std::nullopt);
  });
  EXPECT_EQ(asked, (std::vector<std::string>{text_at(file, "programKeys", "setupNpmRegistry"),
                                             text_at(file, "programKeys", "dependencyNpmRegistry")}));

  // The program's keys are not the page's under another name, and no key is listed twice.
  std::set<std::string> seen;
  for (const char* section : {"keys", "programKeys"}) {
    for (const auto& [name, key] : file[section].items()) {
      EXPECT_TRUE(seen.insert(key.get<std::string>()).second) << key;
    }
  }
}

// What the program takes for an absent key is what the page writes, the MCP configuration to the
// byte (the page writes the compact text of store.json's document).
TEST(PageContracts, TheProgramsDefaultsAreThePages) {
  const ordered_json defaults = read_page_file("store.json")["defaults"];
  ASSERT_TRUE(defaults.is_object()) << defaults;
  EXPECT_EQ(defaults.value("agentPort", 0), shell::kPreflightAgentPort);
  EXPECT_EQ(defaults.value("fileServerPort", 0), shell::kDefaultFileServerPort);
  EXPECT_EQ(defaults.value("mcpProxyPort", 0), shell::kDefaultMcpProxyPort);
  ASSERT_TRUE(defaults.contains("mcpProxyConfig"));
  EXPECT_EQ(defaults["mcpProxyConfig"].dump(), shell::kDefaultMcpProxyConfig);
}

// A version just below `version` ("22.0.0" -> "21.999.999", "0.5.0" -> "0.4.999").
std::string just_below(const std::string& version) {
  std::vector<int> parts;
  for (std::size_t at = 0; at <= version.size();) {
    const std::size_t end = std::min(version.find('.', at), version.size());
    int n = 0;
    std::from_chars(version.data() + at, version.data() + end, n);
    parts.push_back(n);
    at = end + 1;
  }
  parts.resize(3, 0);
  for (int i = 2; i >= 0; --i) {
    if (parts[i] > 0) {
      --parts[i];
      break;
    }
    parts[i] = 999;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

class PageMinimums : public CommandHarness {
 protected:
  // Whether the detection command finds `program` printing `output` new enough.
  bool meets(const std::string& command, const fs::path& program, const std::string& output) {
    write_program(program, "#!/bin/sh\necho '" + output + "'\n");
    const json answer = ok(call(command));
    EXPECT_EQ(answer.value("installed", false), true) << output << " " << answer;
    return answer.value("meetsRequirement", false);
  }
};

// The program accepts a runtime exactly from the version the page names, not one below it.
TEST_F(PageMinimums, TheProgramAcceptsFromTheVersionsThePageNames) {
  const ordered_json file = read_page_file("minimumVersions.json");
  const std::string node = file.value("nodejs", "<missing>");
  const std::string uv = file.value("uv", "<missing>");
  EXPECT_EQ(node, deps::kNodeMinVersion);

  const fs::path node_exe = dir_ / "res" / "resources" / "node" / "bin" / "node";
  EXPECT_TRUE(meets("dependency_node_detect", node_exe, "v" + node));
  EXPECT_FALSE(meets("dependency_node_detect", node_exe, "v" + just_below(node)));
  const fs::path uv_exe = dir_ / "res" / "resources" / "uv" / "bin" / "uv";
  EXPECT_TRUE(meets("dependency_uv_detect", uv_exe, "uv " + uv));
  EXPECT_FALSE(meets("dependency_uv_detect", uv_exe, "uv " + just_below(uv)));
}

}  // namespace
}  // namespace brelm::test
