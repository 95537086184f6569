#!/usr/bin/env bash
# Builds the concurrency tests (channels, cancellation, one-shot, task owner, blocking pool,
# registry, session cache, notifiers, locked map) with ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
targets=(platform_channel_test platform_cancellation_test platform_oneshot_test platform_task_owner_test platform_locked_map_test
         agent_runner_agent_registry_test agent_runner_session_cache_test agent_runner_notifiers_test)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${targets[@]}"
# ThreadSanitizer needs a fixed memory layout on kernels with large address randomisation.
run=(ctest --preset tsan -R '^(platform\.(CancellationToken|Channel|Oneshot|TaskOwner|BlockingPool|LockedMap)|agent_runner\.(AgentRegistryTest|NotifiersTest|SessionCache[A-Za-z]*|AgentStatusTest|DebugOptionalTest|ErrorCodeNameTest|TruncateForLogTest))\.')
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R "${run[@]}"
else
  "${run[@]}"
fi
