// The model provider record: strict reading, masked log form, mask_url, comparisons.
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/model_provider.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brelm::shared_types;
using strict::ErrorKind;

strict::Result<ModelProviderConfig> read(std::string_view text) {
  return strict::read_text(text, read_model_provider_config);
}

constexpr const char* kFull =
    R"({"id":"m1","name":"openai","base_url":"https://api.example.com/v1","api_key":"sk-abcdefgh1234",)"
    R"("requires_openai_auth":false,"default_model":"gpt-4"})";

TEST(ModelProvider, ReadsObjectAndArrayForms) {
  auto r = read(kFull);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->id, "m1");
  EXPECT_EQ(r->api_key, "sk-abcdefgh1234");
  EXPECT_FALSE(r->requires_openai_auth);
  EXPECT_FALSE(r->api_protocol);

  auto with_null = read(R"({"api_protocol":null,"id":"m1","name":"openai","base_url":"https://api.example.com/v1","api_key":"sk-abcdefgh1234","requires_openai_auth":false,"default_model":"gpt-4","extra":{"a":[1,{}]}})");
  ASSERT_TRUE(with_null) << with_null.error().describe();
  EXPECT_EQ(*with_null, *r);

  auto six = read(R"(["m1","openai","https://api.example.com/v1","sk-abcdefgh1234",false,"gpt-4"])");
  ASSERT_TRUE(six) << six.error().describe();
  EXPECT_EQ(*six, *r);
  auto seven = read(R"(["m1","openai","u","k",true,"gpt-4","anthropic"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->api_protocol, "anthropic");
}

TEST(ModelProvider, RefusalsNameKindAndField) {
  struct Case {
    const char* body;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {R"({})", ErrorKind::MissingField, "missing field `id`"},
      {R"({"name":"n"})", ErrorKind::MissingField, "missing field `id`"},
      {R"({"id":"i","name":"n","base_url":"b","api_key":"k","requires_openai_auth":true})",
       ErrorKind::MissingField, "missing field `default_model`"},
      {R"({"id":"i","requires_openai_auth":"true"})", ErrorKind::InvalidType,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":null})", ErrorKind::InvalidType, "invalid type: null, expected a string"},
      {R"({"id":"a","id":"a"})", ErrorKind::DuplicateField, "duplicate field `id`"},
      {R"(["a","b","c","d",true])", ErrorKind::InvalidLength,
       "invalid length 5, expected struct ModelProviderConfig with 7 elements"},
      {R"(["a","b","c","d",true,"m",null,"x"])", ErrorKind::TrailingCharacters,
       "trailing characters"},
      {R"(5)", ErrorKind::InvalidType, "invalid type: integer `5`, expected struct ModelProviderConfig"},
  };
  for (const auto& c : cases) {
    auto r = read(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
}

TEST(ModelProvider, MaskedKey) {
  EXPECT_EQ(mask_api_key(""), "***");
  EXPECT_EQ(mask_api_key("12345678"), "***");
  EXPECT_EQ(mask_api_key("123456789"), "1234***6789");
  EXPECT_EQ(mask_api_key("sk-abcdefghij"), "sk-a***ghij");
  // A multi-byte character at either cut is shown whole or not at all, never split.
  auto masked = mask_api_key("abc\xE4\xB8\xADxyz\xE4\xB8\xAD!");
  EXPECT_EQ(masked, "abc***\xE4\xB8\xAD!");
}

TEST(ModelProvider, MaskUrlTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"example.com/v1", "***"},
      {"not a url", "***"},
      {"", "***"},
      {"mailto:someone@example.com", "***"},
      {"http://user:pass@api.example.com:8080/v1/chat?x=1&y=2#frag",
       "http://api***le.com:8080/v1/chat?x=1&y=2"},
      {"https://api.example.com:443/v1", "https://api***le.com/v1"},
      {"http://abcdef/", "http://abcdef/"},              // 6 characters: whole
      {"http://abcdefg/", "http://abc***efg/"},          // 7: first 3, last 3
      {"http://abcdefghij/", "http://abc***hij/"},       // 10
      {"http://abcdefghijk/", "http://abc***fghijk/"},   // 11: first 3, last 6
      {"http://localhost:3000/x", "http://localhost:3000/x"},
      {"http://127.0.0.1:8080/v1", "http://127***0.1:8080/v1"},
      {"https://api.example.com", "https://api***le.com/"},
      {"https://API.Example.COM/Path", "https://api***le.com/Path"},
      {"https://api.example.com/?", "https://api***le.com/?"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {" https://api.example.com/v1\n", "https://api***le.com/v1"},
      {"HTTPS://api.example.com", "https://api***le.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}

TEST(ModelProvider, LogFormMasksKeyAndHost) {
  auto r = read(kFull);
  ASSERT_TRUE(r);
  const std::string expected =
      "ModelProviderConfig {id: m1, name: openai, model: gpt-4, base_url: https://api***le.com/v1, "
      "api_key: sk-a***1234, requires_openai_auth: false, api_protocol: None}";
  EXPECT_EQ(log_form(*r), expected);
  EXPECT_EQ(fmt::format("{}", *r), expected);
  EXPECT_EQ(log_form(std::optional<ModelProviderConfig>(*r)), "Some(" + expected + ")");
  EXPECT_EQ(log_form(std::optional<ModelProviderConfig>()), "None");
  r->api_protocol = "openai";
  EXPECT_NE(log_form(*r).find("api_protocol: openai}"), std::string::npos);
  EXPECT_EQ(log_form(*r).find("abcdefgh"), std::string::npos);
}

TEST(ModelProvider, OptionalTextDiffersComparesIdsOnly) {
  ModelProviderConfig a{"id1", "n", "https://a", "k1", false, "m", std::nullopt};
  ModelProviderConfig b = a;
  b.api_key = "k2";
  b.base_url = "https://b";
  ModelProviderConfig c = a;
  c.id = "id2";
  std::optional<ModelProviderConfig> none;
  EXPECT_FALSE(optional_text_differs(none, none));
  EXPECT_TRUE(optional_text_differs(a, none));
  EXPECT_TRUE(optional_text_differs(none, a));
  EXPECT_FALSE(optional_text_differs(a, b));
  EXPECT_TRUE(optional_text_differs(a, c));
  ModelProviderConfig prefix = a;
  prefix.id = "id";
  EXPECT_TRUE(optional_text_differs(a, prefix));
}

TEST(ModelProvider, CloneIsDeepAndEqual) {
  std::optional<ModelProviderConfig> src =
      ModelProviderConfig{"i", "n", "u", "k", true, "m", std::string("openai")};
  auto copy = clone_model_provider_config(src);
  EXPECT_EQ(copy, src);
  src->api_protocol->append("x");
  EXPECT_EQ(copy->api_protocol, "openai");
  EXPECT_FALSE(clone_model_provider_config(std::optional<ModelProviderConfig>()));
}

}  // namespace
