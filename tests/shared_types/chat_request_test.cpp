// Reading the chat request body: defaults, strictness (duplicates, nulls, types), positional forms.
#include <shared_types/computer_agent_types.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace brelm::shared_types;
using strict::ErrorKind;

struct RequestErrorCase {
  const char* name;
  const char* body;
  ErrorKind kind;
  const char* field;  // for missing/duplicate field; else the expected error path
};

void PrintTo(const RequestErrorCase& c, std::ostream* os) { *os << c.name; }

class ChatRequestErrors : public ::testing::TestWithParam<RequestErrorCase> {};

// The expected field or path decides which member of the error is compared, just as in the
// attachment tables.
TEST_P(ChatRequestErrors, RefusedWithKindAndField) {
  const auto& c = GetParam();
  auto r = read_computer_chat_request(c.body);
  ASSERT_FALSE(r.has_value()) << c.body;
  EXPECT_EQ(r.error().kind, c.kind) << r.error().describe();
  if (c.kind == ErrorKind::MissingField || c.kind == ErrorKind::DuplicateField) {
    EXPECT_EQ(r.error().field, c.field) << r.error().describe();
    // The message must also name the field wrapped in backticks, such as `user_id`, and not only
    // carry it in `field`.
    EXPECT_NE(r.error().message.find(std::string("`") + c.field + "`"), std::string::npos)
        << r.error().message;
  } else {
    EXPECT_EQ(r.error().path, c.field) << r.error().describe();
  }
}

// A null for a required string is a wrong type, not a missing field. Null attachment and
// data-source lists are refused too, though other optional fields read null as absent. A null
// session_id still counts as a first occurrence, so a later one is a duplicate. Type errors deep
// inside carry the full path, with [0] for array items, but a duplicate inside model_provider
// reports only the bare "id". A four-element positional body is too short and a twelve-element one
// has trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatRequestErrors,
    ::testing::Values(
        RequestErrorCase{"no_user_id", R"({"prompt":"hi"})", ErrorKind::MissingField, "user_id"},
        RequestErrorCase{"neither_names_user_id", R"({})", ErrorKind::MissingField, "user_id"},
        RequestErrorCase{"no_prompt", R"({"user_id":"u1"})", ErrorKind::MissingField, "prompt"},
        RequestErrorCase{"null_user_id", R"({"user_id":null,"prompt":"hi"})", ErrorKind::InvalidType,
                  "user_id"},
        RequestErrorCase{"null_attachments", R"({"user_id":"u","prompt":"p","attachments":null})",
                  ErrorKind::InvalidType, "attachments"},
        RequestErrorCase{"null_data_sources",
                  R"({"user_id":"u","prompt":"p","data_source_attachments":null})",
                  ErrorKind::InvalidType, "data_source_attachments"},
        RequestErrorCase{"two_prompts", R"({"user_id":"u","prompt":"a","prompt":"b"})",
                  ErrorKind::DuplicateField, "prompt"},
        RequestErrorCase{"duplicate_after_null",
                  R"({"user_id":"u","prompt":"p","session_id":null,"session_id":"s"})",
                  ErrorKind::DuplicateField, "session_id"},
        RequestErrorCase{"null_context_servers",
                  R"({"user_id":"u","prompt":"p","agent_config":{"context_servers":null}})",
                  ErrorKind::InvalidType, "agent_config.context_servers"},
        RequestErrorCase{"null_enabled",
                  R"({"user_id":"u","prompt":"p","agent_config":{"context_servers":{"a":{"enabled":null}}}})",
                  ErrorKind::InvalidType, "agent_config.context_servers.a.enabled"},
        RequestErrorCase{"null_source",
                  R"({"user_id":"u","prompt":"p","agent_config":{"context_servers":{"a":{"source":null}}}})",
                  ErrorKind::InvalidType, "agent_config.context_servers.a.source"},
        RequestErrorCase{"env_number",
                  R"({"user_id":"u","prompt":"p","agent_config":{"agent_server":{"env":{"A":1}}}})",
                  ErrorKind::InvalidType, "agent_config.agent_server.env.A"},
        RequestErrorCase{"args_number",
                  R"({"user_id":"u","prompt":"p","agent_config":{"agent_server":{"args":[1]}}})",
                  ErrorKind::InvalidType, "agent_config.agent_server.args[0]"},
        RequestErrorCase{"cpu_limit_string",
                  R"({"user_id":"u","prompt":"p","agent_config":{"resource_limits":{"cpu_limit":"2"}}})",
                  ErrorKind::InvalidType, "agent_config.resource_limits.cpu_limit"},
        RequestErrorCase{"limits_two_positions",
                  R"({"user_id":"u","prompt":"p","agent_config":{"resource_limits":[1,2]}})",
                  ErrorKind::InvalidLength, "agent_config.resource_limits"},
        RequestErrorCase{"positional_too_short", R"(["u1", null, "hi", null])", ErrorKind::InvalidLength,
                  ""},
        RequestErrorCase{"positional_too_long",
                  R"(["u",null,"p",null,[],[],null,null,null,null,null,"extra"])",
                  ErrorKind::TrailingCharacters, ""},
        RequestErrorCase{"duplicate_in_model_provider",
                  R"({"user_id":"u","prompt":"p","model_provider":{"id":"a","id":"b"}})",
                  ErrorKind::DuplicateField, "id"},
        RequestErrorCase{"body_not_object", R"("hello")", ErrorKind::InvalidType, ""},
        RequestErrorCase{"malformed", R"({"user_id":"u",)", ErrorKind::Syntax, ""},
        RequestErrorCase{"trailing_comma", R"({"user_id":"u","prompt":"p",})", ErrorKind::TrailingComma,
                  ""},
        RequestErrorCase{"trailing_characters", R"({"user_id":"u","prompt":"p"} x)",
                  ErrorKind::TrailingCharacters, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Only user_id and prompt are required; the result must equal a default-built request with just
// those two set.
TEST(ChatRequest, MinimalBodyTakesDefaults) {
  auto r = read_computer_chat_request(R"({"user_id": "u1", "prompt": "hi"})");
  ASSERT_TRUE(r) << r.error().describe();
  ComputerChatRequest expected;
  expected.user_id = "u1";
  expected.prompt = "hi";
  EXPECT_EQ(*r, expected);

  // The same request in positional form, with the seven leading positions.
  auto positional = read_computer_chat_request(R"(["u1", null, "hi", null, [], [], null])");
  // Seven positions are enough for the positional form; the nulls and empty arrays give the same
  // defaults as the object form.
  ASSERT_TRUE(positional) << positional.error().describe();
  EXPECT_EQ(*positional, expected);
}

// Unknown keys are skipped however deep they go, even when a nested object reuses a known name
// such as user_id, or a key only starts with one such as agent_config_extra.
TEST(ChatRequest, NullsReadAsAbsentAndUnknownKeysAreSkipped) {
  auto r = read_computer_chat_request(R"({
    "x": {"deep": [1, {"user_id": 5}]}, "user_id": "", "prompt": "p",
    "project_id": null, "model_provider": null, "agent_config": null, "request_id": null,
    "agent_config_extra": 1
  })");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->user_id, "");  // empty ids are the HTTP layer's to refuse
  EXPECT_FALSE(r->project_id);
  EXPECT_FALSE(r->model_provider);
  EXPECT_FALSE(r->agent_config);
  EXPECT_FALSE(r->request_id);
}

// A body that fills every field, reading attachments, model provider, agent server, context
// servers and limits together.
TEST(ChatRequest, FullBody) {
  auto r = read_computer_chat_request(R"({
    "user_id": "u", "project_id": "p1", "prompt": "写代码", "session_id": "s1",
    "attachments": [{"type": "Text", "content": {"id": "a1", "source": {"source_type": "Url", "data": {"url": "https://x/y"}}}}],
    "data_source_attachments": ["{\"k\":1}"],
    "model_provider": {"id": "m", "name": "n", "base_url": "https://api.example.com", "api_key": "sk-1234567890",
                       "requires_openai_auth": true, "default_model": "gpt"},
    "request_id": "r1", "system_prompt": "sys", "user_prompt": "tpl {user_prompt}",
    "agent_config": {
      "agent_server": {"agent_id": "custom-agent", "command": "node", "args": ["-y", "pkg"],
                       "env": {"A": "1"}, "metadata": {"m": "v"}, "unknown": [1]},
      "context_servers": {
        "a": {}, "b": {"enabled": false, "source": "local", "command": "npx"},
        "c": {"source": "anything"}, "b": {"command": "uvx"}
      },
      "resource_limits": {"memory_limit": 1073741824, "cpu_limit": 1.5, "extra": "x"}
    }
  })");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->prompt, "写代码");
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].id(), "a1");
  // Data-source attachments are kept as the raw strings sent; they are not parsed as JSON.
  EXPECT_EQ(r->data_source_attachments, std::vector<std::string>{"{\"k\":1}"});
  ASSERT_TRUE(r->model_provider);
  EXPECT_TRUE(r->model_provider->requires_openai_auth);
  // An api_protocol that was never given stays unset, with no default filled in.
  EXPECT_FALSE(r->model_provider->api_protocol);
  ASSERT_TRUE(r->agent_config);
  const auto& ac = *r->agent_config;
  ASSERT_TRUE(ac.agent_server);
  EXPECT_EQ(agent_id_or_default(*ac.agent_server), "custom-agent");
  EXPECT_EQ(ac.agent_server->args, (std::vector<std::string>{"-y", "pkg"}));
  // Four context-server entries give three names, because "b" appears twice.
  ASSERT_EQ(ac.context_servers.size(), 3u);
  // An empty server object equals the default, which has source "custom" and enabled true.
  EXPECT_EQ(ac.context_servers.at("a"), ChatContextServerConfig{});
  EXPECT_EQ(ac.context_servers.at("a").source, "custom");
  EXPECT_TRUE(ac.context_servers.at("a").enabled);
  // A repeated server name: the later entry replaces the earlier one whole.
  EXPECT_EQ(ac.context_servers.at("b").command, "uvx");
  // enabled is true again because the later "b" carries no enabled key: the earlier false was
  // dropped along with the rest of that entry.
  EXPECT_TRUE(ac.context_servers.at("b").enabled);
  EXPECT_EQ(ac.context_servers.at("c").source, "anything");
  ASSERT_TRUE(ac.resource_limits);
  // The integer memory limit 1073741824 is read into a floating-point field.
  EXPECT_EQ(ac.resource_limits->memory_limit, 1073741824.0);
  EXPECT_EQ(ac.resource_limits->cpu_limit, 1.5);
  EXPECT_FALSE(ac.resource_limits->swap_limit);
}

// An empty agent_config reads as the default, and limits are not range-checked, so a cpu_limit of
// -1 is kept.
TEST(ChatRequest, AgentConfigForms) {
  auto empty = read_computer_chat_request(R"({"user_id":"u","prompt":"p","agent_config":{}})");
  ASSERT_TRUE(empty) << empty.error().describe();
  EXPECT_EQ(*empty->agent_config, ChatAgentConfig{});

  auto limits = read_computer_chat_request(
      R"({"user_id":"u","prompt":"p","agent_config":{"resource_limits":{"cpu_limit":-1}}})");
  ASSERT_TRUE(limits) << limits.error().describe();
  EXPECT_EQ(limits->agent_config->resource_limits->cpu_limit, -1.0);

  auto positional = read_computer_chat_request(
      R"({"user_id":"u","prompt":"p","agent_config":[["id", "cmd"], {"x": ["local"]}, [1, 2e3, null]]})");
  ASSERT_TRUE(positional) << positional.error().describe();
  const auto& ac = *positional->agent_config;
  EXPECT_EQ(ac.agent_server->agent_id, "id");
  EXPECT_EQ(ac.agent_server->command, "cmd");
  EXPECT_FALSE(ac.agent_server->args);
  EXPECT_EQ(ac.context_servers.at("x").source, "local");
  EXPECT_TRUE(ac.context_servers.at("x").enabled);
  EXPECT_EQ(ac.resource_limits->memory_limit, 1.0);
  EXPECT_EQ(ac.resource_limits->cpu_limit, 2000.0);
  EXPECT_FALSE(ac.resource_limits->swap_limit);
}

// The default id is used only when agent_id is absent; an empty string is kept as it is, and a
// null in the body reads as absent.
TEST(ChatRequest, AgentIdOrDefault) {
  ChatAgentServerConfig c;
  EXPECT_EQ(agent_id_or_default(c), "claude-code-acp-ts");
  c.agent_id = "";
  EXPECT_EQ(agent_id_or_default(c), "");
  c.agent_id = "custom-agent";
  EXPECT_EQ(agent_id_or_default(c), "custom-agent");

  auto r = read_computer_chat_request(
      R"({"user_id":"u","prompt":"p","agent_config":{"agent_server":{"agent_id":null}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(agent_id_or_default(*r->agent_config->agent_server), "claude-code-acp-ts");
}

// describe() puts the dotted path and ": " before the message, and this type error is not counted
// as a syntax error.
TEST(ChatRequest, ErrorDescriptionCarriesPath) {
  auto r = read_computer_chat_request(
      R"({"user_id":"u","prompt":"p","model_provider":{"id":"a","name":"n","base_url":"b","api_key":7}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "model_provider.api_key: invalid type: integer `7`, expected a string");
  EXPECT_FALSE(r.error().is_syntax());
  // Empty input counts as a syntax error rather than a missing field.
  auto bad = read_computer_chat_request("");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_syntax());
}

}  // namespace
