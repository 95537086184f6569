#include "local_registry.hpp"

#include "../../support/eventually.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/wait.h>

namespace brelm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path LocalRegistry::packaged_node_dir() { return BRELM_PACKAGED_NODE_DIR; }

LocalRegistry::LocalRegistry(fs::path dir) : dir_(std::move(dir)) {
  const fs::path verdaccio = fs::path(BRELM_LOCAL_REGISTRY_DIR) / "node_modules" / "verdaccio" / "bin" / "verdaccio";
  const fs::path node = packaged_node_dir() / "bin" / "node";
  if (!fs::exists(verdaccio) || !fs::exists(node)) {
    why_not_ = "the local registry fixture is not installed (" + verdaccio.string() + ", " + node.string() + ")";
    return;
  }
  fs::create_directories(dir_ / "storage");
  // Anyone may read; only a signed-in user publishes. No uplinks: nothing comes from elsewhere.
  std::ofstream(dir_ / "config.yaml") << "storage: " << (dir_ / "storage").string() << "\n"
                                      << "auth:\n  htpasswd:\n    file: " << (dir_ / "htpasswd").string()
                                      << "\n    max_users: 10\n"
                                      << "uplinks: {}\n"
                                      << "packages:\n  '**':\n    access: $all\n    publish: $authenticated\n"
                                      << "web:\n  enable: false\n"
                                      << "log: { type: stdout, format: pretty, level: warn }\n";
  port_ = free_tcp_port();
  child_ = std::make_unique<Child>(
      std::vector<std::string>{node.string(), verdaccio.string(), "--config", (dir_ / "config.yaml").string(),
                               "--listen", "127.0.0.1:" + std::to_string(port_)},
      base_env({{"HOME", dir_.string()}}), dir_ / "registry.log");
  // The wait also ends early when the child exits, so a registry that dies at once does not hold
  // the test for all of kReady. The second running() check tells that exit apart from a ping that
  // succeeded.
  if (!eventually([&] { return http_request("GET", url() + "-/ping").first == 200 || !child_->running(); }, kReady) ||
      !child_->running()) {
    why_not_ = "the local registry did not start: " + read_file(dir_ / "registry.log");
    return;
  }
  // A user of its own for publishing; its token goes into npm's configuration of this folder.
  auto [status, body] = http_request("PUT", url() + "-/user/org.couchdb.user:publisher",
                                     R"({"name":"publisher","password":"publisher-secret"})");
  // Parsing without exceptions turns a body that is not JSON into a discarded value. That value
  // fails is_object(), so the reason lands in why_not_ instead of being thrown.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (status != 201 || !answer.is_object() || !answer.contains("token")) {
    why_not_ = "the local registry refused a user (" + std::to_string(status) + "): " + body;
    return;
  }
  token_ = answer["token"].get<std::string>();
  // The token is scoped to this registry's host and port, which is the form npm reads to
  // authenticate against that registry.
  std::ofstream(dir_ / "npmrc") << "//127.0.0.1:" << port_ << "/:_authToken=" << token_ << "\n";
}

LocalRegistry::~LocalRegistry() = default;

std::string LocalRegistry::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool LocalRegistry::publish(const std::string& package, std::string& output) {
  const fs::path source = fs::path(BRELM_REGISTRY_PACKAGES_DIR) / package;
  const fs::path log = dir_ / ("publish-" + package + ".log");
  const fs::path npm_cli = packaged_node_dir() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  Child npm({(packaged_node_dir() / "bin" / "node").string(), npm_cli.string(), "publish", source.string(),
             "--registry", url(), "--userconfig", (dir_ / "npmrc").string(), "--cache",
             (dir_ / "npm-cache").string(), "--no-audit", "--no-fund"},
            base_env({{"HOME", dir_.string()}}), log);
  const auto status = npm.wait(kReady);
  output = read_file(log);
  // An empty status counts as failure, as does an end by signal or a non-zero exit code. Either
  // way, `output` holds npm's log.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace brelm::test
