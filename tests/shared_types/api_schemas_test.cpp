// The component schemas against the golden document, and the order in which they are appended.
#include <shared_types/api_schemas.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace brelm::shared_types;
using nlohmann::json;

// All thirteen components as one object keyed by name, as the API description registers them.
json shared_component_schemas() {
  // Twelve components come from the appended list and HealthResponse is added on its own, which
  // makes thirteen. Folding the list into an object keyed by name would let a repeated name
  // silently replace an earlier entry, so the append-order test checks for repeats separately.
  std::vector<NamedSchema> list;
  append_chat_request_schemas(list);
  json all = json::object();
  for (auto& [name, schema] : list) all[name] = std::move(schema);
  all["HealthResponse"] = health_response_schema();
  return all;
}

json golden() {
  std::ifstream in(std::string(BRELM_SOURCE_DIR) + "/tests/shared_types/golden/component_schemas.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

TEST(ApiSchemas, MatchGolden) {
  const json expected = golden();
  const json actual = shared_component_schemas();
  // The count is checked first because the loop below only walks names in the golden file, so an
  // extra component would otherwise go unnoticed there.
  ASSERT_EQ(actual.size(), 13u);
  for (const auto& [name, schema] : expected.items()) {
    ASSERT_TRUE(actual.contains(name)) << name;
    // Compared as text so that number kinds count: "minimum" is 0.0, not 0.
    EXPECT_EQ(actual[name].dump(2), schema.dump(2)) << name;
  }
  EXPECT_EQ(actual.dump(), expected.dump());
}

TEST(ApiSchemas, AppendOrderAndOneEntryPerName) {
  std::vector<NamedSchema> list;
  append_chat_request_schemas(list);
  std::vector<std::string> names;
  for (const auto& [n, s] : list) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Attachment", "ModelProviderConfig", "ChatAgentConfig", "TextAttachment",
                       "ImageAttachment", "AudioAttachment", "DocumentAttachment",
                       "AttachmentSource", "ImageDimensions", "ChatAgentServerConfig",
                       "ChatContextServerConfig", "ServiceResourceLimits"}));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(health_response_schema(), golden()["HealthResponse"]);
}

TEST(ApiSchemas, EveryReferenceResolves) {
  const json all = shared_component_schemas();
  std::vector<const json*> stack{&all};
  int refs = 0;
  // An iterative depth-first walk over every nested object and array. It holds pointers into
  // `all`, which outlives the loop and is not changed by it.
  while (!stack.empty()) {
    const json* j = stack.back();
    stack.pop_back();
    if (j->is_object()) {
      if (auto it = j->find("$ref"); it != j->end()) {
        ++refs;
        // The component name is the text after the `#/components/schemas/` prefix, so
        // `#/components/schemas/Attachment` gives `Attachment`.
        auto name = it->get<std::string>().substr(std::string("#/components/schemas/").size());
        EXPECT_TRUE(all.contains(name)) << name;
      }
      for (const auto& [k, v] : j->items()) stack.push_back(&v);
    } else if (j->is_array()) {
      for (const auto& v : *j) stack.push_back(&v);
    }
  }
  // Finding more than ten references shows the walk really reached the nested schemas, rather than
  // passing with nothing checked.
  EXPECT_GT(refs, 10);
}

}  // namespace
