#include <agent_runner/runner_config.hpp>

#include <gtest/gtest.h>

namespace {

using brelm::agent_runner::VeltraAgentRunnerConfig;

TEST(RunnerConfig, DefaultsAndDebugForm) {
  const auto c = VeltraAgentRunnerConfig::default_config();
  EXPECT_EQ(c.projects_dir, std::filesystem::path("./projects"));
  EXPECT_TRUE(c.projects_dir.is_relative());
  EXPECT_FALSE(c.app_data_dir || c.api_key || c.mcp_proxy_log_dir);
  EXPECT_EQ(c.default_model, "claude-sonnet-4-20250514");
  EXPECT_EQ(c.proxy_port, 60002);
  EXPECT_EQ(c.backend_port, 60001);
  EXPECT_EQ(c.mcp_server_port, 60004);
  EXPECT_TRUE(c.api_base_url.starts_with("https://"));
  EXPECT_EQ(fmt::format("{}", c),
            "VeltraAgentRunnerConfig { projects_dir: \"./projects\", app_data_dir: None, api_key: None, "
            "api_base_url: \"" + c.api_base_url +
                "\", default_model: \"claude-sonnet-4-20250514\", proxy_port: 60002, backend_port: 60001, "
                "mcp_server_port: 60004, mcp_proxy_log_dir: None }");
  // The key never appears in the clear.
  auto keyed = c;
  keyed.api_key = "sk-ant-0123456789abcdef";
  const auto shown = fmt::format("{}", keyed);
  EXPECT_EQ(shown.find("0123456789"), std::string::npos);
  EXPECT_NE(shown.find("api_key: Some(\"sk-a****cdef\")"), std::string::npos);
}

}  // namespace
