#pragma once
// The protocol records live with the shared types (the progress messages carry them); the agent
// layer names them as its own.
#include <shared_types/acp_types.hpp>

namespace brelm::agent_abstraction {
namespace acp = shared_types::acp;
}  // namespace brelm::agent_abstraction
