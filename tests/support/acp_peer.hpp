#pragma once
// The real ACP peer the fixture installs pinned from npm: the protocol SDK's example agent, and the
// node on PATH that runs it.
#include <platform/exec_lookup.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace brelm::test {

inline const std::string kExampleAgent =
    std::string(BRELM_ACP_PEER_DIR) + "/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";

inline std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  auto node = platform::find_executable("node", path);
  if (!node) return std::nullopt;
  return node->string();
}

}  // namespace brelm::test
