// The page and the program name the same commands: what the page sends (ui/src/lib/commands.json,
// which the page's typed module is held to when it is type-checked) is what the command table
// reads, name for name and key for key; and no part of the page sends a command past that module.
#include <desktop_client/commands/dispatcher.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace brelm::test {
namespace {

namespace commands = desktop_client::commands;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

const fs::path kUi = fs::path(BRELM_SOURCE_DIR) / "ui" / "src";

ordered_json read_declared() {
  std::ifstream in(kUi / "lib" / "commands.json");
  EXPECT_TRUE(in.good());
  return ordered_json::parse(in, nullptr, false);
}

std::string kind_name(commands::ArgKind kind) {
  switch (kind) {
    case commands::ArgKind::string: return "string";
    case commands::ArgKind::boolean: return "boolean";
    case commands::ArgKind::port: return "port";
    case commands::ArgKind::string_list: return "string_list";
    case commands::ArgKind::optional_string: return "optional_string";
    case commands::ArgKind::optional_port: return "optional_port";
    case commands::ArgKind::optional_count: return "optional_count";
  }
  return "?";
}

// Every command the page sends is one of the table's, with the table's argument keys and kinds.
TEST(PageCommands, ThePageSendsTheTablesNamesAndKeys) {
  const ordered_json declared = read_declared();
  ASSERT_TRUE(declared.contains("page")) << declared;
  ASSERT_FALSE(declared["page"].empty());
  for (const auto& [name, args] : declared["page"].items()) {
    SCOPED_TRACE(name);
    const commands::CommandSpec* spec = commands::find_command(name);
    ASSERT_NE(spec, nullptr) << "the page sends a command the program does not have";
    std::map<std::string, std::string> sent, read;
    for (const auto& [key, kind] : args.items()) sent[key] = kind.get<std::string>();
    for (const auto& a : spec->args) read[std::string(a.key)] = kind_name(a.kind);
    EXPECT_EQ(sent, read);
  }
}

// The calls the bridge answers itself never reach the table, where they would be refused.
TEST(PageCommands, BridgeCallsAreNotTableCommands) {
  const ordered_json declared = read_declared();
  ASSERT_FALSE(declared["bridge"].empty());
  for (const auto& [name, args] : declared["bridge"].items()) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_EQ(commands::find_command(name), nullptr) << name;
  }
}

// Commands go out through the typed module only: a raw call elsewhere would escape both checks.
TEST(PageCommands, OnlyTheTypedModuleSendsCommands) {
  const std::regex raw_call(R"(\binvoke\s*(<[^()]*>)?\s*\()");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kUi)) {
    const fs::path& p = entry.path();
    const std::string name = p.filename().string();
    if (!entry.is_regular_file() || (p.extension() != ".ts" && p.extension() != ".tsx")) continue;
    if (name.find(".test.") != std::string::npos) continue;
    ++files;
    const std::string rel = fs::relative(p, kUi).string();
    if (rel == "lib/bridge.ts" || rel == "lib/commands.ts") continue;
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(std::regex_search(text.str(), raw_call)) << rel << " calls invoke itself";
  }
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace brelm::test
