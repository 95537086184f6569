/*
 * Tests the two built-in configuration documents and the helpers around them.
 * default_embedded_config(false) gives the parsed default-agents document and
 * default_embedded_config(true) the computer-agent one, each as a reference to one object that
 * every call returns; load_servers_config returns independent copies of the same. The golden
 * values built here must match the parsed documents field by field. The raw texts are also checked
 * for layout and exact size. The remaining tests cover lookup by agent name, cloning of context
 * servers, user-prompt templates, the data-source block with its size bound, and the structure of
 * DEFAULT_SYSTEM_PROMPT.
 */
#include <agent_config/default_agent_config.hpp>
#include <agent_config/servers_config.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelm::agent_config;
using Strings = std::vector<std::string>;

// The environment every built-in agent carries. The braced values are kept as literal text by the
// reader; no substitution happens at parse time.
StringMap expected_agent_env() {
  return {{"ANTHROPIC_API_KEY", "{MODEL_PROVIDER_API_KEY}"},
          {"ANTHROPIC_MODEL", "{MODEL_PROVIDER_DEFAULT_MODEL}"},
          {"ANTHROPIC_BASE_URL", "{MODEL_PROVIDER_BASE_URL}"},
          {std::string(kLogFilterEnvVar), "info"},
          {"CLAUDE_CODE_MAX_TOKENS", "32768"}};
}

// Both built-in agents share this shape and differ only in id, package and metadata. The command
// equals the id, the system prompt is embedded and enabled, and the user prompt template is
// "{user_prompt}" but disabled.
AgentConfig expected_agent(std::string id, std::string package, StringMap metadata) {
  AgentConfig a;
  a.agent_id = id;
  a.command = id;
  a.env = expected_agent_env();
  a.installation.package_manager = PackageManager::npm();
  a.installation.package_name = std::move(package);
  a.installation.version = "latest";
  a.system_prompt = SystemPromptConfig{PromptSource::Embedded, "", true};
  a.user_prompt = UserPromptConfig{"{user_prompt}", false};
  a.enabled = true;
  a.metadata = std::move(metadata);
  return a;
}

ContextServerConfig server(bool enabled, std::string command, Strings args, StringMap env = {}) {
  // Every built-in context server has source "custom".
  return ContextServerConfig{"custom", enabled, std::move(command), std::move(args), std::move(env)};
}

TEST(DefaultAgentConfig, DefaultAgentsDocumentGolden) {
  EmbeddedConfig expected;
  expected.agent_servers["claude-code-acp-ts"] =
      expected_agent("claude-code-acp-ts", "claude-code-acp-ts@latest",
                     {{"description", "Claude Code ACP Agent - Default configuration"}, {"version", "1.0.0"}});
  expected.context_servers["context7"] = server(true, "bunx", {"-y", "@upstash/context7-mcp"});
  expected.context_servers["chrome-devtools"] = server(
      true, "npx",
      {"-y", "chrome-devtools-mcp@latest", "--headless", "--isolated",
       "--executablePath=/usr/bin/chromium", "--chrome-arg=--no-sandbox", "--chrome-arg=--disable-gpu",
       "--chrome-arg=--disable-dev-shm-usage", "--chrome-arg=--disable-software-rasterizer",
       "--chrome-arg=--disable-extensions"});
  expected.context_servers["fetch"] = server(true, "uvx", {"mcp-server-fetch"});

  const EmbeddedConfig& got = default_embedded_config(false);
  // Compares the single agent first, so a mismatch there shows as a small diff before the
  // whole-document comparison.
  EXPECT_EQ(got.agent_servers.at("claude-code-acp-ts"), expected.agent_servers.at("claude-code-acp-ts"));
  EXPECT_EQ(got, expected);
}

// In the computer-agent document all three context servers are disabled, and chrome-devtools goes
// through mcp-proxy to a local address.
TEST(DefaultAgentConfig, ComputerAgentDocumentGolden) {
  EmbeddedConfig expected;
  expected.agent_servers["claude-code-acp"] = expected_agent(
      "claude-code-acp", "@zed-industries/claude-code-acp",
      {{"description", "Claude Code ACP Agent - Computer Agent Runner configuration"},
       {"version", "1.0.0"},
       {"service_type", "ComputerAgentRunner"}});
  expected.context_servers["chrome-devtools"] =
      server(false, "mcp-proxy", {"convert", "http://127.0.0.1:18099"});
  expected.context_servers["context7"] = server(false, "bunx", {"-y", "@upstash/context7-mcp"});
  expected.context_servers["puppeteer"] =
      server(false, "npx", {"-y", "@anthropic/mcp-server-puppeteer"},
             {{"PUPPETEER_EXECUTABLE_PATH", "/usr/bin/chromium"}});

  EXPECT_EQ(default_embedded_config(true), expected);
}

TEST(DefaultAgentConfig, DocumentTextsKeepTheirLayout) {
  // Pretty-printed with two spaces, keys in the documented order, the skipped metadata present.
  const std::string d(default_agents_json());
  // The first 40 characters show two-space indentation and agent_servers as the first key.
  EXPECT_EQ(d.substr(0, 40), "{\n  \"agent_servers\": {\n    \"claude-code-");
  EXPECT_LT(d.find("\"agent_id\""), d.find("\"agent_type\""));
  EXPECT_LT(d.find("\"user_prompt\""), d.find("\"installation\""));
  EXPECT_LT(d.find("\"installation\""), d.find("\"metadata\""));
  const std::string c(computer_agent_default_json());
  // vnc_port, proxy_url and config_name are in the text but not in the parsed structs, since the
  // reader skips them; only a text check can see them.
  EXPECT_NE(c.find("\"vnc_port\": 6080"), std::string::npos);
  EXPECT_NE(c.find("\"proxy_url\": \"http://127.0.0.1:18099\""), std::string::npos);
  EXPECT_NE(c.find("\"config_name\": \"computer_agent_default\""), std::string::npos);
  // These pin the exact byte length of each text, so any edit to either document, even whitespace,
  // must update them.
  EXPECT_EQ(d.size(), 1812u);
  EXPECT_EQ(c.size(), 2763u);
  EXPECT_TRUE(d.ends_with("}\n"));
}

// Sixteen threads race on the first call: even indexes ask for document false and odd ones for
// true.
TEST(DefaultAgentConfig, ParsedOncePerDocumentEvenWhenFirstCallersRace) {
  std::vector<const EmbeddedConfig*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &default_embedded_config(i % 2 == 1); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread saw the same address that a later call returns, so each document is built once
    // and its reference stays valid.
    EXPECT_EQ(seen[i], &default_embedded_config(i % 2 == 1));
  }
  // The two documents are distinct objects.
  EXPECT_NE(&default_embedded_config(false), &default_embedded_config(true));
}

// Lookup uses the exact, case-sensitive map key and never the agent's own agent_id. An empty name
// finds nothing.
TEST(DefaultAgentConfig, FindAgentConfigByMapKeyOnly) {
  const auto& def = default_embedded_config(false).agent_servers;
  const auto& comp = default_embedded_config(true).agent_servers;
  const AgentConfig* found = find_agent_config(def, "claude-code-acp-ts");
  ASSERT_NE(found, nullptr);
  // The result points into the given map, not to a copy.
  EXPECT_EQ(found, &def.at("claude-code-acp-ts"));
  EXPECT_EQ(find_agent_config(comp, "claude-code-acp-ts"), nullptr);
  EXPECT_NE(find_agent_config(comp, "claude-code-acp"), nullptr);
  EXPECT_EQ(find_agent_config(def, ""), nullptr);
  EXPECT_EQ(find_agent_config(def, "Claude-Code-ACP-TS"), nullptr);

  AgentServers odd;
  // operator[] default-constructs the entry; its id is then set to differ from its key.
  odd["key"].agent_id = "other-id";
  EXPECT_NE(find_agent_config(odd, "key"), nullptr);
  EXPECT_EQ(find_agent_config(odd, "other-id"), nullptr);
}

TEST(DefaultAgentConfig, CloneContextServersIsIndependent) {
  // An empty map clones to an empty map.
  EXPECT_TRUE(clone_context_servers({}).empty());
  const auto& builtin = default_embedded_config(false).context_servers;
  auto copy = clone_context_servers(builtin);
  EXPECT_EQ(copy, builtin);
  // fetch has a single argument in the built-in document, which is why the original still has size
  // 1 after the copy gains one.
  copy.at("fetch").args->push_back("--changed");
  copy.erase("context7");
  EXPECT_EQ(builtin.at("fetch").args->size(), 1u);
  EXPECT_EQ(builtin.count("context7"), 1u);
}

// Each call returns a new EmbeddedConfig by value, equal to the shared parsed document.
TEST(ServersConfig, ReturnsIndependentCopiesOfTheSelectedDocument) {
  auto veltra = load_servers_config(false);
  EXPECT_EQ(veltra, default_embedded_config(false));
  ASSERT_EQ(veltra.agent_servers.size(), 1u);
  EXPECT_EQ(veltra.agent_servers.begin()->first, "claude-code-acp-ts");
  for (const auto& name : {"context7", "chrome-devtools", "fetch"}) {
    ASSERT_EQ(veltra.context_servers.count(name), 1u) << name;
    EXPECT_TRUE(veltra.context_servers.at(name).enabled) << name;
  }

  auto computer = load_servers_config(true);
  ASSERT_EQ(computer.agent_servers.size(), 1u);
  EXPECT_EQ(computer.agent_servers.begin()->first, "claude-code-acp");
  EXPECT_EQ(computer.context_servers.size(), 3u);
  for (const auto& name : {"chrome-devtools", "context7", "puppeteer"}) {
    ASSERT_EQ(computer.context_servers.count(name), 1u) << name;
    EXPECT_FALSE(computer.context_servers.at(name).enabled) << name;
  }

  // Changing one copy changes neither another copy nor later results.
  auto other = load_servers_config(false);
  // Editing one copy, even clearing its context servers, changes neither an earlier copy nor a
  // later result.
  veltra.agent_servers.begin()->second.env["ANTHROPIC_API_KEY"] = "changed";
  veltra.context_servers.clear();
  EXPECT_EQ(other, default_embedded_config(false));
  EXPECT_EQ(load_servers_config(false), other);
  // The same order on every call.
  std::vector<std::string> a, b;
  for (const auto& [k, v] : other.context_servers) a.push_back(k);
  for (const auto& [k, v] : load_servers_config(false).context_servers) b.push_back(k);
  EXPECT_EQ(a, b);
}

// Every occurrence of the placeholder is replaced, and inserted text is not scanned again. A
// template without the placeholder drops the text, and an unclosed placeholder stays as written.
// Multi-byte UTF-8 around the placeholder is kept intact.
TEST(PromptTemplates, ApplyUserPromptTemplate) {
  struct Case {
    const char* tmpl;
    const char* text;
    const char* expected;
  };
  for (const Case& c : {
           Case{"{user_prompt}", "hello", "hello"},
           Case{"A {user_prompt} B {user_prompt}", "x", "A x B x"},
           Case{"no placeholder", "lost", "no placeholder"},
           Case{"{user_prompt}", "{user_prompt}!", "{user_prompt}!"},
           Case{"{user_prompt}{user_prompt}", "", ""},
           Case{"{user_prompt", "x", "{user_prompt"},
           Case{"前缀：{user_prompt}。", "你好", "前缀：你好。"},
       }) {
    EXPECT_EQ(apply_user_prompt_template(c.tmpl, c.text), c.expected) << c.tmpl;
    // The size helper must equal the byte length of the built result; for the UTF-8 row that means
    // bytes, not characters.
    EXPECT_EQ(user_prompt_template_size(c.tmpl, c.text), std::string_view(c.expected).size()) << c.tmpl;
  }
}

// The fixed header that append_data_sources puts after the prompt: two newlines, the opening tag,
// four instruction lines and a blank line.
const std::string kBlockHead =
    "\n\n<DATA_SOURCES>\n"
    "以下是可供使用的数据源信息，包含了后端API接口、数据库连接等外部数据源。\n"
    "在开发前端应用时，你可以使用这些数据源来获取真实数据，例如查询比特币交易额、股票价格、天气信息等。\n"
    "请根据开发需求合理使用这些数据源，并确保前端应用能够正确调用相关接口。\n"
    "使用 Axios 客户端或 Fetch API 进行 API 调用,或者根据当前框架的接口调用方式,来使用。\n"
    "\n";

TEST(PromptTemplates, DataSourceBlockWithJsonSource) {
  // A source that parses as JSON is pretty-printed with two-space indentation. Surrounding
  // whitespace is dropped and object keys come out sorted (b, a, c, d, e becomes a, b, c, d, e).
  // Empty containers stay as {} and [], 3.5 is kept, and non-ASCII text is kept with its quote
  // escaped. Each source gets a heading numbered from 1, and the block ends with a blank line and
  // the closing tag.
  EXPECT_EQ(append_data_sources("Build it", {R"( {"b": 1, "a": [2, 3.5], "c": {}, "d": [], "e": "中\"文"} )"}),
            "Build it" + kBlockHead +
                "数据源 1:\n"
                "{\n"
                "  \"a\": [\n"
                "    2,\n"
                "    3.5\n"
                "  ],\n"
                "  \"b\": 1,\n"
                "  \"c\": {},\n"
                "  \"d\": [],\n"
                "  \"e\": \"中\\\"文\"\n"
                "}\n"
                "\n</DATA_SOURCES>");
}

TEST(PromptTemplates, DataSourceBlockWithPlainAndEmptySources) {
  // An empty prompt still gets the block, beginning with its two newlines. Text that is not JSON
  // is placed verbatim, an empty source gives an empty line, and "42" parses as JSON and prints
  // unchanged.
  EXPECT_EQ(append_data_sources("", {"plain words", "", "{not json", "42"}),
            kBlockHead +
                "数据源 1:\nplain words\n"
                "数据源 2:\n\n"
                "数据源 3:\n{not json\n"
                "数据源 4:\n42\n"
                "\n</DATA_SOURCES>");
}

TEST(PromptTemplates, DeeplyNestedSourceIsPlacedAsItStands) {
  // 100000 levels of nesting are placed verbatim rather than pretty-printed, and the call still
  // succeeds.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto out = append_data_sources("p", {deep});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("数据源 1:\n" + deep + "\n"), std::string::npos);
}

// Indentation makes a nested source many times its size: the block is refused once what is built
// would pass the bound, and never holds more than the bound meanwhile.
TEST(PromptTemplates, DataSourceBlockStopsAtItsBound) {
  std::string nested;  // 200 arrays deep, 400 bytes; pretty, about 80 KB
  for (int i = 0; i < 200; ++i) nested += '[';
  for (int i = 0; i < 200; ++i) nested += ']';
  // The pretty size under the default bound becomes the exact bound for the first two cases: equal
  // fits, so the bound is inclusive, and one byte less refuses.
  const std::size_t pretty = append_data_sources("", {nested})->size();
  // The expansion is more than 100 times, so a bound of ten times the 400 raw bytes (4000) must
  // refuse.
  ASSERT_GT(pretty, 100 * nested.size());
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::size_t max_bytes;
    bool fits;
  };
  const Case cases[] = {
      {"a nested source within the bound", {nested}, pretty, true},
      {"a nested source one byte over", {nested}, pretty - 1, false},
      {"a bound ten times its raw size", {nested}, nested.size() * 10, false},
      {"plain text over the bound", {std::string(1000, 'x')}, 999, false},
      {"the second source over the bound", {"1", nested}, pretty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = append_data_sources("", c.sources, c.max_bytes);
    EXPECT_EQ(out.has_value(), c.fits);
    if (out) {
      // A successful block never exceeds the bound it was given.
      EXPECT_LE(out->size(), c.max_bytes);
    }
  }
}

// The prompt is wrapped in one outer tag pair, and the five section tags appear in this order,
// each after a blank line. Sections have no closing tags, the listed phrases are present, and the
// text holds no carriage return.
TEST(PromptTemplates, DefaultSystemPromptStructure) {
  const std::string p(DEFAULT_SYSTEM_PROMPT);
  EXPECT_TRUE(p.starts_with("<SYSTEM_INSTRUCTIONS>\n"));
  EXPECT_TRUE(p.ends_with("\n\n</SYSTEM_INSTRUCTIONS>"));
  std::size_t last = 0;
  for (const char* tag : {"<ROLE_DEFINITION>", "<CODE_FORMAT_RULES>", "<DEVELOPMENT_CONSTRAINTS>",
                          "<MCP_TOOL_GUIDANCE>", "<THINKING_REQUIREMENTS>"}) {
    const auto at = p.find("\n\n" + std::string(tag) + "\n");
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last) << tag;
    last = at;
    // substr(1) drops the '<', so this searches for the closing form of the tag.
    EXPECT_EQ(p.find("</" + std::string(tag).substr(1)), std::string::npos) << tag;
  }
  for (const char* heading : {"**核心能力**：", "**关键原则**：", "**技术能力范围**：", "**核心工作原则**：",
                              "**通用代码规范**：", "**严格禁止的操作 - 绝对不允许执行**：",
                              "**允许的操作范围**：", "**关键工具使用规则**：", "**检查清单**：",
                              "DEV-INJECT-START", "dev-monitor.js", "HashRouter", "始终使用中文回答"}) {
    EXPECT_NE(p.find(heading), std::string::npos) << heading;
  }
  EXPECT_EQ(p.find('\r'), std::string::npos);
}

}  // namespace
