#pragma once
// The agent and context-server (MCP) configuration model, read from the built-in JSON documents.
// Every record is a plain value: copying one is a deep copy that shares nothing with its source.
#include <shared_types/model_provider.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_config {

// Unordered in meaning; an ordered map keeps iteration stable across calls and runs.
using StringMap = std::map<std::string, std::string>;

// npm, local, or a custom manager named by its text.
class PackageManager {
 public:
  enum class Kind { Npm, Local, Custom };

  PackageManager() = default;  // npm
  static PackageManager npm() { return PackageManager(Kind::Npm, {}); }
  static PackageManager local() { return PackageManager(Kind::Local, {}); }
  static PackageManager custom(std::string name) { return PackageManager(Kind::Custom, std::move(name)); }

  Kind kind() const { return kind_; }
  // "npm", "local", or the custom manager's name: the key the installer manager looks up.
  std::string to_string() const;

  friend bool operator==(const PackageManager&, const PackageManager&) = default;

 private:
  PackageManager(Kind k, std::string name) : kind_(k), name_(std::move(name)) {}
  Kind kind_ = Kind::Npm;
  std::string name_;
};

enum class PromptSource { Embedded, Custom };
// "embedded" or "custom".
std::string_view to_string(PromptSource s);

struct SystemPromptConfig {
  PromptSource source = PromptSource::Embedded;
  std::string template_;  // "template" in JSON
  bool enabled = true;
  friend bool operator==(const SystemPromptConfig&, const SystemPromptConfig&) = default;
};

struct UserPromptConfig {
  std::string template_;  // "template" in JSON; "{user_prompt}" marks the user's text
  bool enabled = true;
  friend bool operator==(const UserPromptConfig&, const UserPromptConfig&) = default;
};

struct InstallationConfig {
  PackageManager package_manager;
  std::optional<std::string> package_name;
  std::optional<std::string> version;  // "latest" stands for the newest
  std::optional<std::string> source;
  std::optional<std::vector<std::string>> validate_command;  // program, then its arguments
  bool auto_update = false;
  friend bool operator==(const InstallationConfig&, const InstallationConfig&) = default;
};

struct AgentConfig {
  std::string agent_id;
  std::string command;
  std::vector<std::string> args;
  StringMap env;  // values may hold placeholders filled at agent start
  InstallationConfig installation;
  std::optional<SystemPromptConfig> system_prompt;
  std::optional<UserPromptConfig> user_prompt;
  std::optional<shared_types::ModelProviderConfig> model_provider;
  bool enabled = true;
  StringMap metadata;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct ContextServerConfig {
  std::string source;
  bool enabled = false;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<StringMap> env;
  friend bool operator==(const ContextServerConfig&, const ContextServerConfig&) = default;
};

using AgentServers = std::map<std::string, AgentConfig>;             // agent id -> agent
using ContextServers = std::map<std::string, ContextServerConfig>;   // server name -> server

struct EmbeddedConfig {
  AgentServers agent_servers;
  ContextServers context_servers;
  friend bool operator==(const EmbeddedConfig&, const EmbeddedConfig&) = default;
};

// A reader failure: the message with its position, e.g.
// "missing field `installation` at line 3 column 5".
struct ConfigError {
  std::string message;
  const std::string& what() const { return message; }
};

// Reads a configuration from JSON text holding exactly one object (whitespace around it allowed).
// Known keys given twice in one record are refused; in maps the later entry wins. No partial result.
std::expected<EmbeddedConfig, ConfigError> parse_embedded_config(std::string_view json_text);

}  // namespace brelm::agent_config
