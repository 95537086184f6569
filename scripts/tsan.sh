#!/usr/bin/env bash
# Builds the concurrency tests (async lock, channels, cancellation, one-shot, task owner, blocking pool,
# a context's end, registry, session cache, notifiers, locked map, permission monitor) with
# ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
targets=(
  platform_async_mutex_test platform_channel_test platform_cancellation_test platform_oneshot_test platform_task_owner_test platform_locked_map_test platform_context_end_test
  agent_runner_agent_registry_test agent_runner_session_cache_test agent_runner_notifiers_test
  system_permissions_broadcast_test system_permissions_monitor_test
  system_permissions_monitor_controller_test
)
# The suites run, one group a line.
suites=(
  'platform\.(AsyncMutex|AsyncSlot|CancellationToken|Channel|Oneshot|TaskOwner|BlockingPool|LockedMap|ContextEnd)'
  'agent_runner\.(AgentRegistryTest|NotifiersTest|SessionCache[A-Za-z]*|AgentStatusTest|ErrorCodeNameTest|TruncateForLogTest)'
  'system_permissions\.(Broadcast|PermissionMonitor|MonitorController)'
)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${targets[@]}"
pattern=$(IFS='|'; echo "^(${suites[*]})\\.")
# ThreadSanitizer needs a fixed memory layout on kernels with large address randomisation.
run=(ctest --preset tsan -R "$pattern")
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R "${run[@]}"
else
  "${run[@]}"
fi
