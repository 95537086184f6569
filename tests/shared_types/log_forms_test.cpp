// Log forms of the request records: shape, escapes, multi-line mode, and secrets kept out.
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace {

using namespace brelm::shared_types;

TEST(Masking, SecretRule) {
  EXPECT_EQ(mask_secret(""), "****");
  EXPECT_EQ(mask_secret("12345678"), "****");
  EXPECT_EQ(mask_secret("123456789"), "1234****6789");
  // Characters, not bytes: nine Chinese characters keep four at each end.
  EXPECT_EQ(mask_secret("一二三四五六七八九"), "一二三四****六七八九");
  for (const char* k : {"ANTHROPIC_API_KEY", "client_secret", "GH_TOKEN", "Password", "AUTHORIZATION",
                        "x-auth"}) {
    EXPECT_TRUE(is_secret_key(k)) << k;
  }
  for (const char* k : {"PATH", "HOME", "RUST_LOG", "MODEL"}) EXPECT_FALSE(is_secret_key(k)) << k;
}

TEST(Masking, UrlCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pass@host.example/x?y=1", "https://****@host.example/x?y=1"},
      {"https://ghp_abcdefghijkl@github.com/o/r.git", "https://****@github.com/o/r.git"},
      {"https://host/x?api_key=abcdefghijkl&q=1#f", "https://host/x?api_key=abcd****ijkl&q=1#f"},
      {"https://host/path", "https://host/path"},
      // A presigned URL: its signature makes it usable, like its credential.
      {"https://b.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAEXAMPLE12/20250101"
       "&X-Amz-Date=20250101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=0123456789abcdef",
       "https://b.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA****0101"
       "&X-Amz-Date=20250101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=0123****cdef"},
      {"https://a.blob.core.windows.net/c/f?sv=2022-11-02&sig=abcdefghijkl&sp=r",
       "https://a.blob.core.windows.net/c/f?sv=2022-11-02&sig=abcd****ijkl&sp=r"},
      {"https://host/x?design=signatures&sigma=2", "https://host/x?design=signatures&sigma=2"},
      {"just text with @ and ://", "just text with @ and ://"},
      {"/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
  EXPECT_EQ(mask_env_value("OPENAI_API_KEY", "sk-abcdefghijklmnop"), "sk-a****mnop");
  EXPECT_EQ(mask_env_value("HTTPS_PROXY", "http://u:p@proxy:8080"), "http://****@proxy:8080");
  EXPECT_EQ(mask_env_value("LANG", "zh_CN.UTF-8"), "zh_CN.UTF-8");
}

// What reaches the log for an argument vector; a vector of one holds a line of free text (an
// outside program's output, a command line in one string).
TEST(Masking, SecretsAnywhereInTextAndArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    Args logged;
  } cases[] = {
      // Credentials in a URL wherever it stands.
      {{"--url=https://user:pw@host/path"}, {"--url=https://****@host/path"}},
      {{"connect https://user:pw@host"}, {"connect https://****@host"}},
      {{"connect", "https://user:pw@host"}, {"connect", "https://****@host"}},
      {{"clone (https://x-access-token:ghs_abc@github.com/o/r.git) into /tmp"},
       {"clone (https://****@github.com/o/r.git) into /tmp"}},
      {{"GET https://host/x?access_token=abcdefghijkl&page=2 200"}, {"GET https://host/x?access_token=abcd****ijkl&page=2 200"}},
      // Credential headers in every form; the scheme word stays.
      {{"--header \"Authorization: Bearer abcdefghijkl\""}, {"--header \"Authorization: Bearer abcd****ijkl\""}},
      {{"-H \"Authorization:Bearer abcdefghijkl\""}, {"-H \"Authorization:Bearer abcd****ijkl\""}},
      {{"--header", "Authorization: Bearer abcdefghijkl"}, {"--header", "Authorization: Bearer abcd****ijkl"}},
      {{"-H", "authorization:bearer abcdefghijkl"}, {"-H", "authorization:bearer abcd****ijkl"}},
      {{"Proxy-Authorization = Basic dXNlcjpwYXNzd29yZA=="}, {"Proxy-Authorization = Basic dXNl****ZA=="}},
      {{"Cookie: session=abcdef; theme=dark"}, {"Cookie: sess****dark"}},
      {{"X-Api-Key:abcdefghijkl, next"}, {"X-Api-Key:abcd****ijkl, next"}},
      {{R"({"headers":{"Authorization":"Bearer abcdefghijkl"},"apiKey": "sk-0123456789"})"},
       {R"({"headers":{"Authorization":"Bearer abcd****ijkl"},"apiKey": "sk-0****6789"})"}},
      // Values after secret-named flags, in one string and across arguments.
      {{"--pat ghp_abcdefghijkl --verbose"}, {"--pat ghp_****ijkl --verbose"}},
      {{"--pat", "ghp_abcdefghijkl"}, {"--pat", "ghp_****ijkl"}},
      {{"--credentials user:secretpass"}, {"--credentials user****pass"}},
      {{"--credentials", "x"}, {"--credentials", "****"}},
      {{R"(args: ["srv", "--token", "abcdefghijkl", "--verbose", "--secret","--x"])"},
       {R"(args: ["srv", "--token", "abcd****ijkl", "--verbose", "--secret","--x"])"}},
      {{"--api-key=sk-abcdefghijkl --client-key short"}, {"--api-key=sk-a****ijkl --client-key ****"}},
      {{"--auth-token 'abcd efghijkl'", "--password=hunter2"}, {"--auth-token 'abcd****ijkl'", "--password=****"}},
      {{"--apiKey", "abcdefghijkl", "--clientSecret=abcdefghijkl"}, {"--apiKey", "abcd****ijkl", "--clientSecret=abcd****ijkl"}},
      // Ordinary lines stay readable.
      {{"--keep-alive 30 --author Jane --path /tmp/x --max-tokens 4096 --keyboard us"},
       {"--keep-alive 30 --author Jane --path /tmp/x --max-tokens 4096 --keyboard us"}},
      {{"--keep-alive", "30", "--no-auth", "--port", "8080"}, {"--keep-alive", "30", "--no-auth", "--port", "8080"}},
      {{"Listening on http://127.0.0.1:18099/sse?session=1"}, {"Listening on http://127.0.0.1:18099/sse?session=1"}},
      {{"npm warn deprecated inflight@1.0.6: not supported; mail me@example.com"},
       {"npm warn deprecated inflight@1.0.6: not supported; mail me@example.com"}},
      {{"time 12:30:45 key=", "a == b"}, {"time 12:30:45 key=", "a == b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_args(c.in), c.logged) << fmt::format("{}", fmt::join(c.in, " | "));
}

// A key word counts as a whole word or a whole part of a compound, never as the end of another
// word; the secrets and the harmless words side by side.
TEST(Masking, KeyWordsCountOnlyAsWholeWordsOrParts) {
  struct Case {
    const char* in;
    const char* logged;
  } cases[] = {
      // Harmless: the word only ends in a key word, names a plain key, or switches one off.
      {"monkey: banana", "monkey: banana"},
      {"donkey=yes", "donkey=yes"},
      {"hotkey=ctrl+alt+t", "hotkey=ctrl+alt+t"},
      {"Primary key: user_id", "Primary key: user_id"},
      {"sort key: name", "sort key: name"},
      {"primary_key=user_id sortKey=name", "primary_key=user_id sortKey=name"},
      {"--no-auth enabled", "--no-auth enabled"},
      {"turkey=roast whiskey: neat keyboard=us", "turkey=roast whiskey: neat keyboard=us"},
      {"author: Jane, authenticated=yes", "author: Jane, authenticated=yes"},
      {"the token expired", "the token expired"},
      {"Authorization failed for user", "Authorization failed for user"},
      {"Authorization token expired", "Authorization token expired"},
      {"name\tvalue", "name\tvalue"},
      {"Primary key\tuser_id", "Primary key\tuser_id"},
      // Secrets: whole words and whole parts, in every compound form.
      {"key=abcdefghijkl", "key=abcd****ijkl"},
      {"API key: sk-abcdefghijkl", "API key: sk-a****ijkl"},
      {"api_key=abcdefghijkl x-api-key: abcdefghijkl", "api_key=abcd****ijkl x-api-key: abcd****ijkl"},
      {"npm.authToken=abcdefghijkl", "npm.authToken=abcd****ijkl"},
      {"//registry.example/:_authToken=abcdefghijkl", "//registry.example/:_authToken=abcd****ijkl"},
      {"apiKey=abcdefghijkl accessToken=abcdefghijkl", "apiKey=abcd****ijkl accessToken=abcd****ijkl"},
      {"clientSecret: abcdefghijkl", "clientSecret: abcd****ijkl"},
      {"apikey=abcdefghijkl authtoken=abcdefghijkl", "apikey=abcd****ijkl authtoken=abcd****ijkl"},
      {"secretkey=abcdefghijkl dbpassword=abcdefghijkl", "secretkey=abcd****ijkl dbpassword=abcd****ijkl"},
      {"private key: abcdefghijkl", "private key: abcd****ijkl"},
      {"--key abcdefghijkl", "--key abcd****ijkl"},
      {"oauth2=abcdefghijkl", "oauth2=abcd****ijkl"},
      // The header without its colon, and a field and its value in columns.
      {"Authorization Bearer abcdefghijkl", "Authorization Bearer abcd****ijkl"},
      {"-> authorization  basic dXNlcjpwYXNzd29yZA==", "-> authorization  basic dXNl****ZA=="},
      {"token\tabcdefghijkl", "token\tabcd****ijkl"},
      {"NPM_TOKEN\t\tabcdefghijkl\tset", "NPM_TOKEN\t\tabcd****ijkl\tset"},
      {"Authorization\tBearer abcdefghijkl", "Authorization\tBearer abcd****ijkl"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_text(c.in), c.logged) << c.in;
  for (const char* name : {"--api-key", "X-Api-Key", "npm.authToken", "_authToken", "apiKey", "clientSecret",
                           "--client-key", "ACCESS_TOKEN", "GH_TOKEN", "--pat"}) {
    EXPECT_TRUE(is_secret_flag_name(name)) << name;
  }
  for (const char* name : {"monkey", "donkey", "hotkey", "--no-auth", "--keyboard", "--max-tokens", "primary_key",
                           "--author", "--path"}) {
    EXPECT_FALSE(is_secret_flag_name(name)) << name;
  }
}

// JSON inside a JSON string (an MCP configuration carried as a string, a log of a request body)
// writes its quotes escaped; its secrets are masked all the same, at every depth of escaping.
TEST(Masking, EscapedJsonIsMaskedAtEveryDepth) {
  struct Case {
    std::string in;
    std::string logged;
  } cases[] = {
      {R"({\"token\":\"abcdefghijkl\"})", R"({\"token\":\"abcd****ijkl\"})"},
      {R"({\"token\": \"abc\\\"defghijkl\", \"n\":1})", R"({\"token\": \"abc\****ijkl\", \"n\":1})"},
      {R"("config":"{\"mcpServers\":{\"s\":{\"command\":\"npx\",\"env\":{\"API_KEY\":\"sk-0123456789abcdef\"}}}}")",
       R"("config":"{\"mcpServers\":{\"s\":{\"command\":\"npx\",\"env\":{\"API_KEY\":\"sk-0****cdef\"}}}}")"},
      {R"({\"args\":[\"srv\",\"--token\",\"abcdefghijkl\"]})", R"({\"args\":[\"srv\",\"--token\",\"abcd****ijkl\"]})"},
      {R"({\"headers\":{\"Authorization\":\"Bearer abcdefghijkl\"}})",
       R"({\"headers\":{\"Authorization\":\"Bearer abcd****ijkl\"}})"},
      {R"({\"cmd\":\"run --password=abcdefghijkl\"})", R"({\"cmd\":\"run --password=abcd****ijkl\"})"},
      // Twice escaped: a JSON string inside a JSON string inside a JSON string.
      {R"({\\\"token\\\":\\\"abcdefghijkl\\\"})", R"({\\\"token\\\":\\\"abcd****ijkl\\\"})"},
      // Escapes of other characters and the plain form stay as they were.
      {R"({"path":"C:\\Users\\x","password":"abc\\defghijkl"})", R"({"path":"C:\\Users\\x","password":"abc\****ijkl"})"},
      {R"({\"name\":\"monkey\",\"note\":\"a \\\"quoted\\\" word\"})",
       R"({\"name\":\"monkey\",\"note\":\"a \\\"quoted\\\" word\"})"},
      // Names written with \u escapes are read for the characters they stand for.
      {R"({"\u0070assword":"abcdefghijkl"})", R"({"\u0070assword":"abcd****ijkl"})"},
      {R"({"\u0074oken": "abcdefghijkl", "n": 1})", R"({"\u0074oken": "abcd****ijkl", "n": 1})"},
      {R"({"api\u005FKEY":"abcdefghijkl"})", R"({"api\u005FKEY":"abcd****ijkl"})"},
      {R"({\"\\u0070assword\":\"abcdefghijkl\"})", R"({\"\\u0070assword\":\"abcd****ijkl\"})"},
      {R"({"\u0070ath":"/usr/bin","mon\u006bey":"banana"})", R"({"\u0070ath":"/usr/bin","mon\u006bey":"banana"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_text(c.in), c.logged) << c.in;
}

ChatAgentConfig sample_config() {
  ChatAgentConfig c;
  ChatAgentServerConfig s;
  s.agent_id = "a";
  s.args = std::vector<std::string>{"-y", "pkg"};
  s.env = std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-ant-0123456789wxyz"},
                                             {"PATH", "/bin"}};
  c.agent_server = s;
  ChatContextServerConfig fs;
  fs.command = "npx";
  c.context_servers["fs"] = fs;
  c.resource_limits = ServiceResourceLimits{1073741824.0, std::nullopt, std::nullopt};
  return c;
}

TEST(Masking, CommandArguments) {
  const std::vector<std::string> args{"--model", "opus", "--api-key", "sk-abcdefghijkl", "--token=tok-123456789",
                                      "https://user:pw@host/x", "plain"};
  EXPECT_EQ(mask_args(args), (std::vector<std::string>{"--model", "opus", "--api-key", "sk-a****ijkl",
                                                       "--token=tok-****6789", "https://****@host/x", "plain"}));
}

// One rule for the secrets an argument list and named entries give a child: what mask_args
// masks is what a child's output is masked for.
TEST(Masking, TheSecretsOfArgumentsAndNamedEntries) {
  const std::vector<std::string> args{"--api-key", "sk-abcdefghijkl", "--token=tok-123456789", "--pat", "--verbose",
                                      "--port",    "123456789",       "--secret:x", "ghp_0123456789", "-p",
                                      "--password"};
  std::vector<std::string> secrets;
  add_argument_secrets(secrets, args);
  EXPECT_EQ(secrets, (std::vector<std::string>{"sk-abcdefghijkl", "tok-123456789"}));
  const auto masked = mask_args(args);
  for (const auto& secret : secrets) {
    for (const auto& arg : masked) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  }
  for (const char* name : {"API_TOKEN", "Authorization", "cookie", "Cookie", "GH_TOKEN"}) {
    EXPECT_TRUE(is_secret_entry_name(name)) << name;
  }
  for (const char* name : {"HOME", "PATH", "cookies_dir"}) EXPECT_FALSE(is_secret_entry_name(name)) << name;
}

TEST(LogForms, ChatAgentConfigOneLine) {
  EXPECT_EQ(fmt::format("{}", sample_config()),
            "ChatAgentConfig { agent_server: Some(ChatAgentServerConfig { agent_id: Some(\"a\"), "
            "command: None, args: Some([\"-y\", \"pkg\"]), env: Some({\"ANTHROPIC_API_KEY\": "
            "\"sk-a****wxyz\", \"PATH\": \"/bin\"}), metadata: None }), context_servers: {\"fs\": "
            "ChatContextServerConfig { source: \"custom\", enabled: true, command: Some(\"npx\"), "
            "args: None, env: None }}, resource_limits: Some(ServiceResourceLimits { memory_limit: "
            "Some(1073741824.0), cpu_limit: None, swap_limit: None }) }");
}

TEST(LogForms, MultiLineMode) {
  ServiceResourceLimits l{2.0, std::nullopt, 0.5};
  EXPECT_EQ(fmt::format("{:#}", l),
            "ServiceResourceLimits {\n"
            "    memory_limit: Some(\n"
            "        2.0,\n"
            "    ),\n"
            "    cpu_limit: None,\n"
            "    swap_limit: Some(\n"
            "        0.5,\n"
            "    ),\n"
            "}");
  ChatAgentConfig empty;
  EXPECT_EQ(fmt::format("{:#}", empty),
            "ChatAgentConfig {\n"
            "    agent_server: None,\n"
            "    context_servers: {},\n"
            "    resource_limits: None,\n"
            "}");
  auto pretty = fmt::format("{:#}", sample_config());
  EXPECT_NE(pretty.find("\n    context_servers: {\n        \"fs\": ChatContextServerConfig {\n"
                        "            source: \"custom\",\n"),
            std::string::npos)
      << pretty;
  EXPECT_EQ(pretty.find("0123456789"), std::string::npos);
}

TEST(LogForms, AttachmentsEscapeTextAndHideBase64) {
  std::vector<Attachment> list;
  list.push_back(ImageAttachment{"i", Base64Source{"QUJDRA==", "image/png"}, "image/png", std::nullopt,
                                 std::string("a \"q\"\n中"), ImageDimensions{1, 2}});
  list.push_back(TextAttachment{"t", FilePathSource{"docs/a.md"}, std::string("a.md"), std::nullopt});
  list.push_back(DocumentAttachment{"d", UrlSource{"https://u:secret@x.io/f"}, "application/pdf",
                                    std::nullopt, std::nullopt, std::uint64_t{42}});
  list.push_back(AudioAttachment{"a", FilePathSource{"x.wav"}, "audio/wav", std::nullopt,
                                 std::nullopt, 3.0});
  EXPECT_EQ(fmt::format("{}", list),
            "[Image(ImageAttachment { id: \"i\", source: Base64 { data: <8 bytes>, mime_type: "
            "\"image/png\" }, mime_type: \"image/png\", filename: None, description: Some(\"a "
            "\\\"q\\\"\\n中\"), dimensions: Some(ImageDimensions { width: 1, height: 2 }) }), "
            "Text(TextAttachment { id: \"t\", source: FilePath { path: \"docs/a.md\" }, filename: "
            "Some(\"a.md\"), description: None }), Document(DocumentAttachment { id: \"d\", source: "
            "Url { url: \"https://****@x.io/f\" }, mime_type: \"application/pdf\", filename: None, "
            "description: None, size: Some(42) }), Audio(AudioAttachment { id: \"a\", source: "
            "FilePath { path: \"x.wav\" }, mime_type: \"audio/wav\", filename: None, description: "
            "None, duration: Some(3.0) })]");
  EXPECT_EQ(fmt::format("{:#}", std::vector<Attachment>{}), "[]");
  EXPECT_EQ(fmt::format("{:#}", Attachment(TextAttachment{"t", UrlSource{"u"}, {}, {}})),
            "Text(\n"
            "    TextAttachment {\n"
            "        id: \"t\",\n"
            "        source: Url {\n"
            "            url: \"u\",\n"
            "        },\n"
            "        filename: None,\n"
            "        description: None,\n"
            "    },\n"
            ")");
}

TEST(LogForms, RequestPrintsProviderInItsOwnMaskedForm) {
  auto r = read_computer_chat_request(
      R"({"user_id":"u","prompt":"p","model_provider":{"id":"m","name":"n","base_url":"https://api.example.com/v1",)"
      R"("api_key":"sk-0123456789abcdef","requires_openai_auth":true,"default_model":"g"}})");
  ASSERT_TRUE(r);
  auto line = fmt::format("{}", r->model_provider);
  EXPECT_EQ(line,
            "Some(ModelProviderConfig {id: m, name: n, model: g, base_url: https://api***le.com/v1, "
            "api_key: sk-0***cdef, requires_openai_auth: true, api_protocol: None})");
  auto whole = fmt::format("{:#}", *r);
  EXPECT_NE(whole.find("    model_provider: Some(ModelProviderConfig {id: m,"), std::string::npos)
      << whole;
  EXPECT_EQ(whole.find("0123456789"), std::string::npos);
}

// The provider's own fields come from the request: each stands escaped, none breaks the line.
TEST(LogForms, ProviderFieldsFromTheRequestStandEscaped) {
  auto r = read_computer_chat_request(
      R"({"user_id":"u","prompt":"p","model_provider":{"id":"m\n[error] FORGED","name":"n\u001b[2J",)"
      R"("base_url":"https://api.example.com/v1","api_key":"\u001b[31m-0123456789abcdef\u202e",)"
      R"("requires_openai_auth":true,"default_model":"g\u0085x","api_protocol":"\u202eopenai"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(fmt::format("{}", r->model_provider),
            "Some(ModelProviderConfig {id: m\\n[error] FORGED, name: n\\x1b[2J, model: g\\u{0085}x, "
            "base_url: https://api***le.com/v1, api_key: \\x1b[31***f\\u{202e}, requires_openai_auth: true, "
            "api_protocol: \\u{202e}openai})");
}

TEST(LogForms, OptionalValuesInFmt) {
  using std::optional;
  const struct {
    std::string shown, expected;
  } rows[] = {
      {fmt::format("{}", optional<std::string>()), "None"},
      {fmt::format("{}", optional<std::string>("req-1")), "Some(\"req-1\")"},
      {fmt::format("{}", optional<std::string>("a\"b\\c\n\x01中")), "Some(\"a\\\"b\\\\c\\n\\u{1}中\")"},
      // C1 and bidirectional controls, and bytes that are no UTF-8, stand escaped too.
      {fmt::format("{}", optional<std::string>("a\u0085b\u202ec\xff")), "Some(\"a\\u{0085}b\\u{202e}c\uFFFD\")"},
      {fmt::format("{}", optional<std::string_view>("sv")), "Some(\"sv\")"},
      // An outside text keeps the quoted form of a text, its escapes those of a log line.
      {fmt::format("{}", optional<OutsideText>("s\n\u2028")), "Some(\"s\\n\\u{2028}\")"},
      {fmt::format("{}", optional<std::filesystem::path>("/tmp/a \"b\"")), "Some(\"/tmp/a \\\"b\\\"\")"},
      {fmt::format("{}", optional<int>(-9)), "Some(-9)"},
      {fmt::format("{}", optional<int>()), "None"},
      {fmt::format("{:.1f}", optional<double>(2.46)), "Some(2.5)"},
      {fmt::format("{}", std::vector<optional<int>>{1, std::nullopt}), "[Some(1), None]"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.shown, row.expected);
}

TEST(LogForms, Numbers) {
  EXPECT_EQ(DebugNode::number(2.0).render(false), "2.0");
  EXPECT_EQ(DebugNode::number(-1.0).render(false), "-1.0");
  EXPECT_EQ(DebugNode::number(1.5).render(false), "1.5");
  EXPECT_EQ(DebugNode::number(1e20).render(false), "1e20");
  EXPECT_EQ(DebugNode::number(1e-7).render(false), "1e-7");
}

}  // namespace
