#pragma once
// The launch plan of an agent: the default agent's configuration, the agent's command and
// environment, its MCP servers and the launch report. Plain functions of the program's
// environment and the file system, which the callers hand in.

#include <shared_types/acp_types.hpp>
#include <platform/file_system.hpp>
#include <agent_config/config.hpp>
#include <agent_config/installer.hpp>
#include <platform/environment.hpp>
#include <shared_types/computer_agent_types.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::agent_abstraction {

using EnvMap = std::map<std::string, std::string>;

struct DefaultLaunchConfig {
  std::string command;
  std::vector<std::string> args;
  EnvMap env;  // model-provider placeholders already filled
  agent_config::ContextServers context_servers;
  friend bool operator==(const DefaultLaunchConfig&, const DefaultLaunchConfig&) = default;
};

// Checks (and installs when missing) an agent package: the installer manager's ensure_installed.
using EnsureInstalled = std::function<boost::asio::awaitable<
    agent_config::InstallResult<agent_config::InstallOutcome>>(agent_config::InstallationConfig, std::string)>;

// The default agent's launch configuration. Never fails: problems are logged and a usable
// configuration comes back. `env` is the program's environment (its PATH is searched);
// `ensure_installed` defaults to an installer manager working in `env`.
boost::asio::awaitable<DefaultLaunchConfig> load_default_agent_config(
    bool computer_agent, std::optional<shared_types::ModelProviderConfig> model_provider,
    platform::Environment env, EnsureInstalled ensure_installed = {});
// The same in the program's own environment.
boost::asio::awaitable<DefaultLaunchConfig> load_default_agent_config(
    bool computer_agent, std::optional<shared_types::ModelProviderConfig> model_provider);

// Every placeholder of the model provider replaced in `value`, in the fixed order: API key, base
// URL, default model, name.
std::string fill_model_provider_placeholders(std::string value, const shared_types::ModelProviderConfig& provider);

// The working copy of the agent's command line and environment.
struct AgentCommand {
  std::string command;
  std::vector<std::string> args;
  EnvMap env;
  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

// The agent choice of a start: the request's override (a custom agent) over the default one, with
// the model provider's placeholders filled in a custom agent's environment. Logs the choice.
AgentCommand choose_agent_command(const DefaultLaunchConfig& defaults,
                                  const std::optional<shared_types::ChatAgentServerConfig>& agent_server,
                                  const std::optional<shared_types::ModelProviderConfig>& model_provider);

// ---- MCP servers ----

// The file that something outside this program writes the session bus address into.
inline constexpr const char* kDbusSessionEnvFile = "/tmp/dbus-session-env";

// The D-Bus session address: DBUS_SESSION_BUS_ADDRESS, else the kDbusSessionEnvFile file when
// only we or root could have written it (a file that fails the checks is ignored with a warning).
std::optional<std::string> dbus_session_address(const platform::Environment& env, const platform::FileSystem& fs);
// The address line of a "dbus-session-env" file's text.
std::optional<std::string> parse_dbus_session_env(std::string_view text);

// The package-registry mirrors that have a value, in table order.
std::vector<std::pair<std::string, std::string>> registry_mirror_env(const platform::Environment& env);

// One context server as a stdio McpServer; nothing when it is disabled or has no command.
std::optional<shared_types::acp::McpServer> convert_context_server(const std::string& name,
                                                     const agent_config::ContextServerConfig& config,
                                                     const std::optional<std::string>& address,
                                                     const platform::Environment& env);

// The enabled context servers as the MCP server list of session/new.
std::vector<shared_types::acp::McpServer> build_mcp_servers(const agent_config::ContextServers& servers,
                                              const platform::Environment& env, const platform::FileSystem& fs);
// The same in the program's own environment and file system.
std::vector<shared_types::acp::McpServer> build_mcp_servers(const agent_config::ContextServers& servers);

// The MCP servers of a start: the requested list when not empty, else the configured servers
// (when there are any, disabled ones counting), else none. Logs which.
std::vector<shared_types::acp::McpServer> select_mcp_servers(const std::vector<shared_types::acp::McpServer>& requested,
                                               const agent_config::ContextServers& configured,
                                               const platform::Environment& env, const platform::FileSystem& fs);

// ---- child environment and launch report ----

// Adds the project variables, a search path of the private runtimes (when the map has no PATH),
// PATHEXT, and fills "{SERVICE_UUID}". Never fails.
void prepare_agent_environment(EnvMap& env, const std::filesystem::path& project_dir, std::string_view project_id,
                               const std::optional<std::string>& service_uuid,
                               const platform::Environment& program_env, const platform::FileSystem& fs);

// The printable form of a secret value: its first four bytes (never cutting a character) and
// "***", or "***" for four bytes or fewer.
std::string mask_env_value(std::string_view value);
// The value as the launch report shows it: masked when the name looks secret, URL credentials
// masked otherwise.
std::string launch_report_value(std::string_view name, std::string_view value);

// Writes the launch report: command, working directory and every environment entry (masked).
void log_agent_launch(const std::string& command, const std::vector<std::string>& args,
                      const std::filesystem::path& project_dir, const EnvMap& env);

// The secrets this program hands the agent, for masking its standard error even where printed
// bare: the model provider's key, the values of secret-named entries of its environment, the
// values after secret-named flags of its arguments, and the same of its MCP servers (their
// environment, headers and arguments). Short values are left out (shared_types::add_given_secret).
std::vector<std::string> agent_given_secrets(const std::optional<shared_types::ModelProviderConfig>& provider,
                                             const AgentCommand& command,
                                             const std::vector<shared_types::acp::McpServer>& mcp_servers);

// The child's complete environment block: the program's environment with the agent's map on top.
EnvMap child_environment_block(const platform::Environment& inherited, const EnvMap& agent_env);

}  // namespace brelm::agent_abstraction
