#include <agent_runner/runner_state.hpp>

namespace brelm::agent_runner {

std::shared_ptr<RunnerState> RunnerState::process_wide() {
  auto state = std::make_shared<RunnerState>(RunnerState{AGENT_REGISTRY(), SESSION_CACHE(), SESSION_REQUEST_CONTEXT()});
  // As the registry: agents of an earlier runner may still hold their sessions.
  static const auto claims = std::make_shared<SessionClaims>();
  state->session_claims = claims;
  return state;
}

std::shared_ptr<RunnerState> RunnerState::fresh() {
  struct Owned {
    AgentRegistry registry;
    SessionCache cache{registry};
    SessionRequestContext context;
    RunnerState state{registry, cache, context};
  };
  auto owned = std::make_shared<Owned>();
  return std::shared_ptr<RunnerState>(owned, &owned->state);
}

}  // namespace brelm::agent_runner
