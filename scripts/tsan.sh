#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs them: the async lock, channels,
# cancellation, one-shot, task owner, worker pool, blocking pool, a context's end, the locked map, the agent
# registry, session cache and notifiers, the permission broadcast and monitor, and the code that runs
# threads of its own: the attachment download threads, the session-file watcher, the desktop
# program's task queue, instance listener and log writer, and the package lock.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/checkout.sh
bash scripts/deps.sh
stop_as_root_in_others_checkout
require_own_build_dir build/tsan
targets=(
  platform_async_mutex_test platform_channel_test platform_cancellation_test platform_oneshot_test platform_task_owner_test platform_worker_pool_test platform_locked_map_test platform_context_end_test
  agent_runner_agent_registry_test agent_runner_session_cache_test agent_runner_notifiers_test
  agent_runner_attachment_content_test agent_abstraction_session_files_test agent_config_package_lock_test
  system_permissions_broadcast_test system_permissions_monitor_test
  system_permissions_monitor_controller_test
  desktop_client_task_queue_test desktop_client_single_instance_test desktop_client_logging_test
)
# The suites run, one group a line.
suites=(
  'platform\.(AsyncMutex|AsyncSlot|CancellationToken|Channel|Oneshot|TaskOwner|WorkerPool|BlockingPool|LockedMap|ContextEnd)'
  'agent_runner\.(AgentRegistryTest|NotifiersTest|SessionCache[A-Za-z]*|AgentStatusTest|ErrorCodeNameTest|TruncateForLogTest|AttachmentHelpers|ProjectDir)'
  'agent_abstraction\.SessionFiles[A-Za-z]*'
  'agent_config\.PackageLock'
  'system_permissions\.(Broadcast|PermissionMonitor|MonitorController)'
  'desktop_client\.(TaskQueue|SingleInstance|ConsoleOutput|LineQueue|LogDir|LogFiles|LogFilter)'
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
record_ci_step tsan
