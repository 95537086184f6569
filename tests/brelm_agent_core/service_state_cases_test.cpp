// A service's state as the program writes it for the page (services_status_all and the event
// service_status_change), read from the cases the page's own tests word: what this side writes for
// a state, an error's text or a service's end is the form the page reads.
#include <brelm_agent_core/services/service_manager.hpp>
#include <platform/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace brelm::brelm_agent_core::services {
namespace {

using nlohmann::json;

json read_cases() {
  const std::string path = std::string(BRELM_SOURCE_DIR) + "/ui/src/lib/serviceStateCases.json";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in, nullptr, false)["cases"];
}

std::optional<ServiceState> of_kind(const std::string& kind) {
  if (kind == "Running") return ServiceState::running();
  if (kind == "Stopped") return ServiceState::stopped();
  if (kind == "Starting") return ServiceState::starting();
  if (kind == "Stopping") return ServiceState::stopping();
  return std::nullopt;
}

TEST(ServiceStateCases, WrittenAsThePageReadsThem) {
  const json cases = read_cases();
  ASSERT_TRUE(cases.is_array()) << cases;
  int ours = 0;
  std::set<std::string> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    std::optional<ServiceState> state;
    if (c.contains("kind")) {
      state = of_kind(c["kind"].get<std::string>());
      ASSERT_TRUE(state) << "not a state the program has";
      kinds.insert(c["kind"].get<std::string>());
    } else if (c.contains("text")) {
      state = ServiceState::error(c["text"].get<std::string>());
    } else if (c.contains("exit")) {
      platform::ExitStatus ended;
      if (c["exit"].contains("code")) ended.code = c["exit"]["code"].get<int>();
      if (c["exit"].contains("signal")) ended.signal = c["exit"]["signal"].get<int>();
      ASSERT_TRUE(ended.known());
      // A service that ended on its own is in error with how it ended.
      state = ServiceState::error(platform::describe(ended));
    } else {
      continue;  // a form only the page meets
    }
    ++ours;
    EXPECT_EQ(to_string(*state), c["state"].get<std::string>());
    // What the page counts as an error is what this side calls one.
    EXPECT_EQ(state->kind() == ServiceState::Kind::Error, c["error"].get<bool>());
  }
  EXPECT_GE(ours, 8);
  EXPECT_EQ(kinds, (std::set<std::string>{"Running", "Stopped", "Starting", "Stopping"}));
}

}  // namespace
}  // namespace brelm::brelm_agent_core::services
