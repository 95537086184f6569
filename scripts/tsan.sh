#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs every test of them, each several times
# (a race seen once in many runs fails the run): the async lock, channels, cancellation, one-shot,
# task owner, worker pool, blocking pool, a context's end, the locked map, the agent registry,
# session cache and notifiers, the permission broadcast and monitor, and the code that runs threads
# of its own: the attachment download threads, the session-file watcher, the desktop program's task
# queue, instance listener and log writer, and the package lock.
# Usage: scripts/tsan.sh   (TSAN_REPEAT: how many times each test runs, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/checkout.sh
bash scripts/deps.sh
stop_as_root_in_others_checkout
require_own_build_dir build/tsan
# The test files, <component>/<file>. Only these are made and known to CTest, and CTest runs all it
# knows: no suite of a file built here is left out.
files=(
  platform/async_mutex_test platform/channel_test platform/cancellation_test platform/oneshot_test
  platform/task_owner_test platform/worker_pool_test platform/locked_map_test platform/context_end_test
  agent_runner/agent_registry_test agent_runner/session_cache_test agent_runner/notifiers_test
  agent_runner/attachment_content_test agent_abstraction/session_files_test agent_config/package_lock_test
  system_permissions/broadcast_test system_permissions/monitor_test system_permissions/monitor_controller_test
  desktop_client/task_queue_test desktop_client/single_instance_test desktop_client/logging_test
)
stems=()
targets=()
for f in "${files[@]}"; do
  stems+=("${f#*/}")
  targets+=("${f/\//_}")  # the preset makes one program per file
done
# A kind no file has: the files named, and nothing else.
cmake --preset tsan -DBRELM_TEST_KINDS=none -DBRELM_TESTS_ALSO="$(IFS=';'; echo "${stems[*]}")" >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${targets[@]}"
# ThreadSanitizer needs a fixed memory layout on kernels with large address randomisation.
run=(ctest --preset tsan --repeat "until-fail:${TSAN_REPEAT:-3}")
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R "${run[@]}"
else
  "${run[@]}"
fi
record_ci_step tsan
