#pragma once
// The dependency manager: the catalogue of twelve items, their detection, and the installation of
// Node.js and the catalogue's npm packages. A manager serves one request and is then dropped;
// every read that reports statuses runs the detection first, so nothing reports "Checking".
#include <brelm_agent_core/dependencies/checkers.hpp>
#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/download.hpp>
#include <brelm_agent_core/dependencies/model.hpp>
#include <brelm_agent_core/dependencies/node_install.hpp>
#include <brelm_agent_core/dependencies/npm_tools.hpp>

#include <platform/blocking_pool.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

struct DependencyManagerOptions {
  // Environment, home folder, install prefixes and probe time limit of the detection; the private
  // Node.js goes to local_node_dir(probe).
  ProbeContext probe;
  // npm runs: environment (usually probe.env), registry (kGlobalToolsNpmRegistry) and time limits.
  NpmToolOptions npm;
  NodeInstallOptions node;
  // Runs file work (extraction, hashing, moving trees) and, for the default downloader, transfers.
  // Null: the manager owns a small pool of its own.
  std::shared_ptr<platform::BlockingPool> blocking;
  // Null: an HttpDownloader on `blocking`.
  std::shared_ptr<Downloader> downloader;

  // The usual set-up for this user: detection and npm runs see `env` (its PATH is searched),
  // npm installs use kGlobalToolsNpmRegistry, file work runs on `blocking`.
  static DependencyManagerOptions for_user(platform::Environment env,
                                           std::shared_ptr<platform::BlockingPool> blocking);
};

struct DependencySummary {
  std::size_t total = 0;
  std::size_t installed = 0;
  std::size_t missing = 0;
  friend bool operator==(const DependencySummary&, const DependencySummary&) = default;
};

// Names the manager can install, in install order.
inline constexpr std::string_view kNpmCatalogueItems[] = {"npm", "opencode", "@anthropic-ai/claude-code"};
// "nodejs" and the npm items: what install_dependency can install.
bool can_install(std::string_view name);

class DependencyManager {
 public:
  explicit DependencyManager(DependencyManagerOptions options);

  // The items as they stand, in catalogue order, without running anything.
  std::vector<DependencyItem> snapshot() const;

  // Runs every checker and the npm queries (all at once) and records what they found: Ok with
  // the version, Missing, or Error with the check's message.
  boost::asio::awaitable<void> refresh();

  // Detection of that item, then the item; nothing for a name not in the catalogue (exact match).
  boost::asio::awaitable<std::optional<DependencyItem>> get_dependency(std::string name);
  // Detection, then every item in catalogue order.
  boost::asio::awaitable<std::vector<DependencyItem>> list_dependencies();
  // Detection, then the counts of items that are Ok and Missing.
  boost::asio::awaitable<DependencySummary> summarize_dependencies();
  // Detection, then an installation of every Missing item that can be installed (can_install), in
  // catalogue order (Node.js before the npm packages). Returns the failures; each is also logged.
  boost::asio::awaitable<std::vector<std::pair<std::string, ToolInstallError>>> install_all();

  // "nodejs", "npm", "opencode" or "@anthropic-ai/claude-code"; any other name is ToolNotFound.
  boost::asio::awaitable<std::expected<void, ToolInstallError>> install_dependency(std::string name);
  // Hands the package to npm uninstall; Missing on success.
  boost::asio::awaitable<std::expected<void, ToolInstallError>> uninstall_dependency(std::string name);

  void update_status(std::string_view name, DependencyStatus status);
  void update_status_and_version(std::string_view name, std::optional<std::string> version,
                                 DependencyStatus status);

  // The npm tool manager: npm from PATH, or beside the private Node.js when PATH has none.
  NpmToolManager npm_tools() const;
  const DependencyManagerOptions& options() const { return options_; }

 private:
  boost::asio::awaitable<void> detect(std::size_t index);
  std::optional<std::size_t> index_of(std::string_view name) const;

  DependencyManagerOptions options_;
  std::shared_ptr<const ProbeContext> probe_;
  std::vector<std::shared_ptr<const DependencyChecker>> checkers_;
  mutable std::mutex mutex_;
  std::vector<DependencyItem> items_;  // catalogue order: the checkers, then the npm items
};

}  // namespace brelm::brelm_agent_core::dependencies
