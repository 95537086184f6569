#!/usr/bin/env bash
# Runs the benchmark programs that need no outside server, built with the sanitizers, on short
# counts: a memory check, not a measurement (their numbers are thrown away). Any sanitizer report,
# in a benchmark program or in a process it starts (the runner, the stub agent, the process
# guard), fails the run.
# Usage: scripts/bench_memcheck.sh [build dir]   (default: build/sanitize, configured with the
# benchmarks)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build/sanitize}
BIN=$ROOT/$BUILD/bench
RUNNER=$ROOT/$BUILD/apps/brelm-agent-runner/brelm-agent-runner
for p in bench_lifecycle bench_client bench_pipe_relay stub_agent bench_node_install_memory; do
  [ -x "$BIN/$p" ] || { echo "bench_memcheck: $BIN/$p is missing (configure with -DBRELM_BUILD_BENCH=ON)" >&2; exit 1; }
done
[ -x "$RUNNER" ] || { echo "bench_memcheck: $RUNNER is missing" >&2; exit 1; }

WORK=$(mktemp -d /tmp/brelm-bench-memcheck.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# Each report goes to a file of its own (san.<pid>), so that one in a child the benchmark does
# not wait on is seen too; the first error ends the process with a non-zero status.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$WORK/san"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$WORK/san"
export LSAN_OPTIONS="log_path=$WORK/san"

failed=0
# The runner logs at the info level: the client learns the runner's port from that log.
check() {  # name command...
  local name=$1
  shift
  local start=$SECONDS status=0
  "$@" >"$WORK/$name.log" 2>&1 || status=$?
  local reports
  reports=$(find "$WORK" -maxdepth 1 -name 'san.*' -print)
  if [ "$status" != 0 ] || [ -n "$reports" ]; then
    echo "== bench memcheck: $name FAILED (exit $status)" >&2
    tail -n 30 "$WORK/$name.log" >&2
    if [ -d "$WORK/w" ]; then find "$WORK/w" -name runner.log -exec tail -n 30 {} \; >&2; fi
    for r in $reports; do
      echo "-- $r" >&2
      cat "$r" >&2
      rm -f "$r"
    done
    failed=1
  else
    echo "== bench memcheck: $name clean ($((SECONDS - start)) s)"
  fi
}

check lifecycle "$BIN/bench_lifecycle" --stub "$BIN/stub_agent" --cycles 20 --log-level warn \
  --out "$WORK/lifecycle.json"
check node_install "$BIN/bench_node_install_memory" --size-mb 4 --out "$WORK/node_install.json"
check idle "$BIN/bench_client" idle-rss --runner "$RUNNER" --work "$WORK/w" --log-level info --settle 1 \
  --out "$WORK/idle.json"
check progress "$BIN/bench_client" progress --runner "$RUNNER" --stub "$BIN/stub_agent" \
  --relay "$BIN/bench_pipe_relay" --work "$WORK/w" --log-level info --reps 1 --count100 20 --count1000 50 \
  --count_max 200 --count_long 1000 --tp-samples 1 --tp-min-ms 100 --out "$WORK/progress.json"
check health_burst "$BIN/bench_client" health-burst --runner "$RUNNER" --stub "$BIN/stub_agent" --work "$WORK/w" \
  --log-level info --chats 8 --quiet-ms 100 --out "$WORK/health_burst.json"
check burst "$BIN/bench_client" burst --runner "$RUNNER" --stub "$BIN/stub_agent" --relay "$BIN/bench_pipe_relay" \
  --work "$WORK/w" --log-level info --count 1000 --reps 1 --out "$WORK/burst.json"
check first_event "$BIN/bench_client" first-event --runner "$RUNNER" --stub "$BIN/stub_agent" --work "$WORK/w" \
  --log-level info --cold 2 --warm 10 --out "$WORK/first_event.json"
check stop "$BIN/bench_client" stop --runner "$RUNNER" --stub "$BIN/stub_agent" --work "$WORK/w" --log-level info \
  --reps 1 --out "$WORK/stop.json"
exit "$failed"
