/*
 * Tests parse_embedded_config, which reads a JSON text into an EmbeddedConfig of agent servers and
 * context servers, or refuses it with a message that ends in a " at line L column C" position. A
 * parameterised table pins the wording of each refusal with the position cut off. Separate tests
 * cover syntax errors, exact positions, defaults for absent keys, the accepted forms of optional
 * records and of the package manager, skipped unknown keys, and copies that share no state. The
 * builders splice a fragment into an otherwise complete document, so each case differs from a
 * valid config in one place.
 */
#include <agent_config/config.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace brelm::agent_config;

// An agent object with every required key; `extra` is spliced in before the closing brace.
std::string agent_json(const std::string& extra = "") {
  // The base object carries only the required keys: agent_id, command and an installation naming
  // npm.
  std::string s =
      R"({"agent_id": "a", "command": "run-a", "installation": {"package_manager": "npm"})";
  // Only a non-empty extra gets a separating comma. With the default empty extra the object closes
  // directly after the installation, so it stays valid JSON.
  if (!extra.empty()) s += ", " + extra;
  return s + "}";
}

std::string config_with_agent(const std::string& agent) {
  // The agent sits under map key "a", so tests fetch it with at("a"); the agent's own agent_id is
  // not tied to this key.
  return R"({"agent_servers": {"a": )" + agent + "}}";
}

std::string config_with_server(const std::string& server) {
  // agent_servers is required even when a case concerns only context servers, so it is given
  // empty; the server sits under key "s".
  return R"({"agent_servers": {}, "context_servers": {"s": )" + server + "}}";
}

// The message without its position suffix.
std::string without_position(const std::string& message) {
  auto p = message.rfind(" at line ");
  // A message without the suffix comes back whole; the separate position check in the test catches
  // that case.
  return p == std::string::npos ? message : message.substr(0, p);
}

// One table row: the JSON to refuse and the exact message expected before the position.
struct ErrorCase {
  // Becomes the gtest name suffix through the lambda at the end of the instantiation, so it must
  // be unique and hold only letters, digits and underscores.
  const char* name;
  std::string json;
  std::string message;  // expected, without the position
};

class ConfigReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

// Comparing only the trimmed message would also pass when the position is absent, so the presence
// of " at line " is asserted on its own.
TEST_P(ConfigReaderErrors, RefusesWithTheReadersMessage) {
  const auto& c = GetParam();
  auto r = parse_embedded_config(c.json);
  ASSERT_FALSE(r.has_value()) << c.json;
  EXPECT_EQ(without_position(r.error().message), c.message) << r.error().message;
  EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
}

// The rows show several ordering rules. An error inside a nested object surfaces when that object
// closes, before the outer object's missing fields: `{"installation": {}}` reports
// package_manager, not agent_id. Among missing fields the first in declaration order wins, so
// agent_id comes before command. An unknown key may repeat (agent_type twice) while a known one
// may not (enabled twice). A bare "custom" package manager is refused because it needs a name, and
// null is refused wherever a map, sequence, boolean or string is expected.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReaderErrors,
    ::testing::Values(
        ErrorCase{"EmptyObject", "{}", "missing field `agent_servers`"},
        ErrorCase{"AgentServersNull", R"({"agent_servers": null})",
                  "invalid type: null, expected a map"},
        ErrorCase{"ContextServersNull", R"({"agent_servers": {}, "context_servers": null})",
                  "invalid type: null, expected a map"},
        ErrorCase{"TopLevelArray", "[]", "invalid type: sequence, expected struct EmbeddedConfig"},
        ErrorCase{"AgentNotObject", config_with_agent("5"),
                  "invalid type: integer `5`, expected struct AgentConfig"},
        ErrorCase{"AgentWithoutInstallation",
                  config_with_agent(R"({"agent_id": "a", "command": "c"})"),
                  "missing field `installation`"},
        ErrorCase{"FirstMissingInDeclarationOrder", config_with_agent(R"({"installation": {}})"),
                  "missing field `package_manager`"},
        ErrorCase{"AgentMissingIdBeforeCommand", config_with_agent(R"({"installation": {"package_manager": "npm"}})"),
                  "missing field `agent_id`"},
        ErrorCase{"AgentArgsNull", config_with_agent(agent_json(R"("args": null)")),
                  "invalid type: null, expected a sequence"},
        ErrorCase{"AgentEnvNull", config_with_agent(agent_json(R"("env": null)")),
                  "invalid type: null, expected a map"},
        ErrorCase{"AgentEnabledNull", config_with_agent(agent_json(R"("enabled": null)")),
                  "invalid type: null, expected a boolean"},
        ErrorCase{"AgentEnabledString", config_with_agent(agent_json(R"("enabled": "true")")),
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"EnvValueNotString", config_with_agent(agent_json(R"("env": {"A": 1})")),
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"DuplicateKeyInAgent",
                  config_with_agent(agent_json(R"("command": "again")")),
                  "duplicate field `command`"},
        ErrorCase{"DuplicateUnknownKeyIsNotChecked_ButKnownIs",
                  config_with_agent(agent_json(R"("agent_type": 1, "agent_type": 2, "enabled": true, "enabled": false)")),
                  "duplicate field `enabled`"},
        ErrorCase{"ServerWithoutEnabled", config_with_server(R"({"source": "custom"})"),
                  "missing field `enabled`"},
        ErrorCase{"ServerWithoutSource", config_with_server(R"({"enabled": true})"),
                  "missing field `source`"},
        ErrorCase{"UserPromptWithoutTemplate", config_with_agent(agent_json(R"("user_prompt": {})")),
                  "missing field `template`"},
        ErrorCase{"UserPromptTemplateNull",
                  config_with_agent(agent_json(R"("user_prompt": {"template": null})")),
                  "invalid type: null, expected a string"},
        ErrorCase{"SystemPromptUnknownSource",
                  config_with_agent(agent_json(R"("system_prompt": {"source": "file"})")),
                  "unknown variant `file`, expected one of `embedded`, `custom`"},
        ErrorCase{"SystemPromptTemplateNull",
                  config_with_agent(agent_json(R"("system_prompt": {"template": null})")),
                  "invalid type: null, expected a string"},
        ErrorCase{"BareCustomPackageManager",
                  config_with_agent(R"({"agent_id": "a", "command": "c", "installation": {"package_manager": "custom"}})"),
                  "invalid type: unit variant, expected newtype variant"},
        ErrorCase{"UnknownPackageManager",
                  config_with_agent(R"({"agent_id": "a", "command": "c", "installation": {"package_manager": "yarn"}})"),
                  "unknown variant `yarn`, expected one of `npm`, `local`, `custom`"},
        ErrorCase{"CustomPackageManagerWithoutName",
                  config_with_agent(R"({"agent_id": "a", "command": "c", "installation": {"package_manager": {"custom": null}}})"),
                  "invalid type: null, expected a string"},
        ErrorCase{"PackageManagerNull",
                  config_with_agent(R"({"agent_id": "a", "command": "c", "installation": {"package_manager": null}})"),
                  "invalid type: null, expected enum PackageManager"},
        ErrorCase{"AutoUpdateNull",
                  config_with_agent(R"({"agent_id": "a", "command": "c", "installation": {"package_manager": "npm", "auto_update": null}})"),
                  "invalid type: null, expected a boolean"},
        ErrorCase{"ModelProviderMissingKey",
                  config_with_agent(agent_json(R"("model_provider": {"id": "p"})")),
                  "missing field `name`"}),
    [](const auto& p) { return std::string(p.param.name); });

// The inputs are empty text, an unclosed object, trailing text, a trailing comma and a second
// document. Only the presence of "line" in the message is checked, not its wording.
TEST(ConfigReader, SyntaxErrorsAndTrailingTextAreRefused) {
  for (const char* bad : {"", "{", R"({"agent_servers": {}} x)", R"({"agent_servers": {},})",
                          R"({"agent_servers": {}} {})"}) {
    auto r = parse_embedded_config(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message.find("line"), std::string::npos) << r.error().message;
  }
}

TEST(ConfigReader, ErrorsNameTheLineAndColumn) {
  // The duplicate key ends on line 3; the missing field is reported where its object closes.
  auto dup = parse_embedded_config("{\n \"agent_servers\": {},\n \"context_servers\": {}, \"agent_servers\": {}\n}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `agent_servers` at line 3 column 39");
  auto missing = parse_embedded_config("  {\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `agent_servers` at line 2 column 1");
}

TEST(ConfigReader, MinimalAndDefaults) {
  // Whitespace around the document is accepted, and context_servers may be left out entirely.
  auto empty = parse_embedded_config("  {\"agent_servers\": {}}\n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->agent_servers.empty());
  EXPECT_TRUE(empty->context_servers.empty());

  auto r = parse_embedded_config(config_with_agent(agent_json()));
  ASSERT_TRUE(r) << r.error().message;
  const AgentConfig& a = r->agent_servers.at("a");
  EXPECT_EQ(a.agent_id, "a");
  EXPECT_EQ(a.command, "run-a");
  EXPECT_TRUE(a.args.empty());
  EXPECT_TRUE(a.env.empty());
  // An absent enabled defaults to true.
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.system_prompt);
  EXPECT_FALSE(a.user_prompt);
  EXPECT_FALSE(a.model_provider);
  EXPECT_TRUE(a.metadata.empty());
  // An installation that gives only "npm" equals a default-constructed InstallationConfig, which
  // shows the defaults: the npm package manager and auto_update false.
  EXPECT_EQ(a.installation, InstallationConfig{});
  EXPECT_EQ(a.installation.package_manager.to_string(), "npm");
  EXPECT_FALSE(a.installation.auto_update);
}

TEST(ConfigReader, OptionalRecordsNullAndEmpty) {
  // Three ways to give an optional record: an empty object, an object with only its required key,
  // and an explicit null.
  auto r = parse_embedded_config(config_with_agent(agent_json(
      R"("system_prompt": {}, "user_prompt": {"template": "x"}, "model_provider": null)")));
  ASSERT_TRUE(r) << r.error().message;
  const AgentConfig& a = r->agent_servers.at("a");
  ASSERT_TRUE(a.system_prompt);
  // An empty system_prompt object fills every field from defaults: Embedded source, empty
  // template, enabled true.
  EXPECT_EQ(*a.system_prompt, (SystemPromptConfig{PromptSource::Embedded, "", true}));
  ASSERT_TRUE(a.user_prompt);
  // template is the only required user_prompt key; enabled again defaults to true.
  EXPECT_EQ(*a.user_prompt, (UserPromptConfig{"x", true}));
  EXPECT_FALSE(a.model_provider);

  auto n = parse_embedded_config(
      config_with_agent(agent_json(R"("system_prompt": null, "user_prompt": null)")));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE(n->agent_servers.at("a").system_prompt);
  EXPECT_FALSE(n->agent_servers.at("a").user_prompt);

  auto custom = parse_embedded_config(config_with_agent(
      agent_json(R"("system_prompt": {"source": {"custom": null}, "template": "T", "enabled": false})")));
  ASSERT_TRUE(custom) << custom.error().message;
  EXPECT_EQ(*custom->agent_servers.at("a").system_prompt,
            (SystemPromptConfig{PromptSource::Custom, "T", false}));
  // to_string yields the lowercase names that the JSON uses.
  EXPECT_EQ(to_string(PromptSource::Custom), "custom");
  EXPECT_EQ(to_string(PromptSource::Embedded), "embedded");
}

// A package manager may be a plain string or a single-key map. For npm and local the map value is
// null; custom needs a string.
TEST(ConfigReader, PackageManagerForms) {
  struct Case {
    const char* json;
    PackageManager expected;
    const char* text;
  };
  for (const Case& c : {Case{R"("npm")", PackageManager::npm(), "npm"},
                        Case{R"("local")", PackageManager::local(), "local"},
                        Case{R"({"npm": null})", PackageManager::npm(), "npm"},
                        Case{R"({"local": null})", PackageManager::local(), "local"},
                        Case{R"({"custom": "pnpm"})", PackageManager::custom("pnpm"), "pnpm"}}) {
    auto r = parse_embedded_config(config_with_agent(
        std::string(R"({"agent_id": "a", "command": "c", "installation": {"package_manager": )") +
        c.json + "}}"));
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    const auto& pm = r->agent_servers.at("a").installation.package_manager;
    EXPECT_EQ(pm, c.expected) << c.json;
    // For custom, to_string returns the given name ("pnpm"), not "custom".
    EXPECT_EQ(pm.to_string(), c.text) << c.json;
  }
}

TEST(ConfigReader, InstallationFields) {
  auto r = parse_embedded_config(config_with_agent(
      R"({"agent_id": "a", "command": "c", "installation": {"package_manager": "npm",
          "package_name": "p", "version": "1.2.3", "source": "s", "validate_command": ["c", "--version"],
          "auto_update": true, "extra": {"x": [1, 2]}}})"));
  // The unknown "extra" key with a nested value is skipped without error.
  ASSERT_TRUE(r) << r.error().message;
  const auto& i = r->agent_servers.at("a").installation;
  EXPECT_EQ(i.package_name, "p");
  EXPECT_EQ(i.version, "1.2.3");
  EXPECT_EQ(i.source, "s");
  EXPECT_EQ(i.validate_command, (std::vector<std::string>{"c", "--version"}));
  EXPECT_TRUE(i.auto_update);

  auto nulls = parse_embedded_config(config_with_agent(
      R"({"agent_id": "a", "command": "c", "installation": {"package_manager": "npm",
          "package_name": null, "version": null, "source": null, "validate_command": null}})"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  // null on each optional installation field equals leaving it out, so the result is the default
  // installation again.
  EXPECT_EQ(nulls->agent_servers.at("a").installation, InstallationConfig{});
}

// A context server needs only source and enabled. command, args and env take null, and metadata
// with any value is accepted.
TEST(ConfigReader, ServerOptionalFieldsAcceptNull) {
  auto r = parse_embedded_config(config_with_server(
      R"({"source": "custom", "enabled": false, "command": null, "args": null, "env": null, "metadata": {"a": [1]}})"));
  ASSERT_TRUE(r) << r.error().message;
  // The braces leave the three optional fields empty, matching the nulls in the input.
  EXPECT_EQ(r->context_servers.at("s"), (ContextServerConfig{"custom", false, {}, {}, {}}));

  auto full = parse_embedded_config(config_with_server(
      R"({"source": "custom", "enabled": true, "command": "npx", "args": ["-y"], "env": {"K": "V"}})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->context_servers.at("s"),
            (ContextServerConfig{"custom", true, "npx", std::vector<std::string>{"-y"}, StringMap{{"K", "V"}}}));
}

// Duplicate keys inside maps (agent_servers and env) are not errors, unlike duplicate struct
// fields; the later entry replaces the earlier one. The top-level metadata holds nested arrays,
// objects, null, a float and a bool, and is skipped whole.
TEST(ConfigReader, UnknownKeysSkippedAndLaterMapEntriesWin) {
  auto r = parse_embedded_config(R"({
    "metadata": {"deep": [{"x": null}, 1.5, true]},
    "agent_servers": {
      "a": {"agent_id": "first", "command": "c1", "installation": {"package_manager": "npm"}},
      "a": {"agent_id": "second", "command": "c2", "agent_type": "claude",
            "env": {"K": "1", "K": "2"}, "installation": {"package_manager": "npm"}},
      "b": {"agent_id": "not-b", "command": "c3", "installation": {"package_manager": "npm"}}
    }
  })");
  ASSERT_TRUE(r) << r.error().message;
  // Three entries were written but "a" appears twice, so two remain.
  ASSERT_EQ(r->agent_servers.size(), 2u);
  EXPECT_EQ(r->agent_servers.at("a").agent_id, "second");
  // Inside env the second "K" wins as well, giving "2".
  EXPECT_EQ(r->agent_servers.at("a").env, (StringMap{{"K", "2"}}));
  // The map key and the agent's own id may differ.
  EXPECT_EQ(r->agent_servers.at("b").agent_id, "not-b");
}

TEST(ConfigReader, ModelProviderIsReadByItsOwnRules) {
  // The model provider ignores the unknown "other" key and leaves the absent api_protocol empty.
  auto r = parse_embedded_config(config_with_agent(agent_json(
      R"("model_provider": {"id": "p", "name": "n", "base_url": "https://x.example", "api_key": "k",
          "requires_openai_auth": true, "default_model": "m", "other": {}})")));
  ASSERT_TRUE(r) << r.error().message;
  const auto& mp = r->agent_servers.at("a").model_provider;
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->id, "p");
  EXPECT_EQ(mp->default_model, "m");
  EXPECT_TRUE(mp->requires_openai_auth);
  EXPECT_FALSE(mp->api_protocol);
}

// A copy owns its maps and vectors: editing the copy's env and args leaves the parsed original
// untouched.
TEST(ConfigReader, CopiesAreDeep) {
  auto r = parse_embedded_config(config_with_agent(agent_json(R"("env": {"K": "V"})")));
  ASSERT_TRUE(r);
  EmbeddedConfig copy = *r;
  copy.agent_servers.at("a").env["K"] = "changed";
  copy.agent_servers.at("a").args.push_back("x");
  EXPECT_EQ(r->agent_servers.at("a").env.at("K"), "V");
  EXPECT_TRUE(r->agent_servers.at("a").args.empty());
  // Equality compares contents, so the edited copy is reported as different.
  EXPECT_NE(copy, *r);
}

}  // namespace
