#!/usr/bin/env bash
# Runs the agent host benchmarks: installs what is missing, builds in release mode, runs the nine
# benchmarks against their references in this same run and writes bench/results/report.md (table)
# and bench/results/report.json (raw numbers). Takes a few minutes.
#
# Knobs (environment): BENCH_BUILD_DIR (default build/bench), BENCH_LOG_LEVEL (runner log level,
# default info), BENCH_WRK_SECONDS (default 10), BENCH_WRK_CONNECTIONS (default 16),
# BENCH_CYCLES (default 200), BENCH_SERVER_CPU / BENCH_CLIENT_CPU (CPUs for the /health servers and wrk),
# BENCH_PROGRESS_CPUS (CPUs of the progress benchmark: reader, runner, agents and reference relay),
# BENCH_START_CPUS (CPUs of the first-event and start/stop benchmarks, default BENCH_PROGRESS_CPUS),
# BENCH_TP_SAMPLES / BENCH_TP_MIN_MS (throughput samples per side, traffic per sample),
# BENCH_NODE_RUNTIME / BENCH_NPM_ROUNDS (the npm prefix benchmark's Node.js runtime folder and rounds).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

source scripts/checkout.sh
bash bench/deps.sh
stop_as_root_in_others_checkout

BUILD=${BENCH_BUILD_DIR:-build/bench}
require_own_build_dir "$BUILD"
cmake --preset release -B "$BUILD" -DBRELM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target brelm-agent-runner bench_stub_agent bench_pipe_relay bench_client bench_report \
  bench_lifecycle bench_node_install_memory bench_npm_prefix_install brelm_packaged_node -j"$(nproc)"

RUNNER=$ROOT/$BUILD/apps/brelm-agent-runner/brelm-agent-runner
BIN=$ROOT/$BUILD/bench
STUB=$BIN/stub_agent
RESULTS=$ROOT/bench/results
LOG_LEVEL=${BENCH_LOG_LEVEL:-info}
WRK_SECONDS=${BENCH_WRK_SECONDS:-10}
WRK_CONNECTIONS=${BENCH_WRK_CONNECTIONS:-16}
CYCLES=${BENCH_CYCLES:-200}
NCPU=$(nproc)
SERVER_CPU=${BENCH_SERVER_CPU:-$(( NCPU > 2 ? 2 : 0 ))}
CLIENT_CPU=${BENCH_CLIENT_CPU:-$(( NCPU > 3 ? 3 : NCPU - 1 ))}
# Host and reference of the progress benchmark share the same CPUs, so both meet the same
# neighbours and neither gains from spreading wider than the other.
PROGRESS_CPUS=${BENCH_PROGRESS_CPUS:-$( (( NCPU >= 8 )) && echo 4-7 || echo 0-$(( NCPU - 1 )))}
# The same for the chat-to-first-event and start/stop benchmarks: the runner, its agents and
# guards, and the direct reference all on these CPUs.
START_CPUS=${BENCH_START_CPUS:-$PROGRESS_CPUS}
TP_SAMPLES=${BENCH_TP_SAMPLES:-7}
TP_MIN_MS=${BENCH_TP_MIN_MS:-1000}

WORK=$(mktemp -d /tmp/brelm-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$RESULTS"
rm -f "$RESULTS"/*.json "$RESULTS"/report.md
machine_info() {  # phase
  printf '{"phase":"%s","nproc":%s,"loadavg":"%s","kernel":"%s","cpu":"%s","mem_kib":%s}\n' "$1" "$NCPU" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(uname -r)" \
    "$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n1 | tr -d '"')" \
    "$(sed -n 's/^MemTotal:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/meminfo)"
}
# The load average as each benchmark starts: the run's neighbours, for the report.
LOADS=()
mark_load() {  # benchmark
  LOADS+=("$(printf '{"before":"%s","loadavg":"%s"}' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)")")
}
machine_info start >"$RESULTS/machine_start.json"
mark_load "idle runner"
echo "== idle runner"
"$BIN/bench_client" idle-rss --runner "$RUNNER" --work "$WORK" --log-level "$LOG_LEVEL" --out "$RESULTS/idle.json"
mark_load "1 progress relay"
echo "== 1 progress relay"
taskset -c "$PROGRESS_CPUS" "$BIN/bench_client" progress --runner "$RUNNER" --stub "$STUB" \
  --relay "$BIN/bench_pipe_relay" --work "$WORK" --log-level "$LOG_LEVEL" --tp-samples "$TP_SAMPLES" \
  --tp-min-ms "$TP_MIN_MS" --out "$RESULTS/progress.json"
mark_load "3 chat to first event"
echo "== 3 chat to first progress event"
taskset -c "$START_CPUS" "$BIN/bench_client" first-event --runner "$RUNNER" --stub "$STUB" --work "$WORK" --log-level "$LOG_LEVEL" \
  --out "$RESULTS/first_event.json"
mark_load "7 /health in a chat burst"
echo "== 7 /health while 120 chats start their agents at once"
taskset -c "$START_CPUS" "$BIN/bench_client" health-burst --runner "$RUNNER" --stub "$STUB" --work "$WORK" \
  --log-level "$LOG_LEVEL" --out "$RESULTS/health_burst.json"
mark_load "8 burst to a full-speed reader"
echo "== 8 a burst of 10,000 updates written at once, to a reader at full speed"
taskset -c "$PROGRESS_CPUS" "$BIN/bench_client" burst --runner "$RUNNER" --stub "$STUB" --relay "$BIN/bench_pipe_relay" \
  --work "$WORK" --log-level "$LOG_LEVEL" --out "$RESULTS/burst.json"
mark_load "9 the runner's end"
echo "== 9 SIGTERM to the runner's exit, with live agents and their streams, one stalled"
taskset -c "$START_CPUS" "$BIN/bench_client" stop --runner "$RUNNER" --stub "$STUB" --work "$WORK" \
  --log-level "$LOG_LEVEL" --out "$RESULTS/stop.json"
mark_load "4 start/stop"
echo "== 4 start, stop and leaks ($CYCLES cycles)"
taskset -c "$START_CPUS" "$BIN/bench_lifecycle" --stub "$STUB" --cycles "$CYCLES" --log-level "$LOG_LEVEL" --out "$RESULTS/lifecycle.json" \
  >"$WORK/lifecycle.log" 2>&1 || { tail -n 20 "$WORK/lifecycle.log" >&2; exit 1; }

mark_load "5 Node.js install"
echo "== 5 peak memory of a 30 MB Node.js archive install"
"$BIN/bench_node_install_memory" --size-mb 30 --out "$RESULTS/node_install_memory.json" >"$WORK/node_install.log" 2>&1 \
  || { cat "$WORK/node_install.log" >&2; exit 1; }

mark_load "6 npm prefix install"
echo "== 6 a small install into a 150 MB private npm prefix against npm run straight"
# On the program's own packaged Node.js and npm (BENCH_NODE_RUNTIME names another runtime folder).
NODE_RUNTIME=${BENCH_NODE_RUNTIME:-$ROOT/$BUILD/apps/brelm-agent/resources/node}
taskset -c "$START_CPUS" "$BIN/bench_npm_prefix_install" --runtime "$NODE_RUNTIME" --rounds "${BENCH_NPM_ROUNDS:-5}" \
  --out "$RESULTS/npm_prefix_install.json" >"$WORK/npm_prefix.log" 2>&1 || { cat "$WORK/npm_prefix.log" >&2; exit 1; }
echo "== 6 the same into a prefix shaped like a real node_modules (200 small packages, 1,600 files)"
taskset -c "$START_CPUS" "$BIN/bench_npm_prefix_install" --runtime "$NODE_RUNTIME" --shape real --rounds "${BENCH_NPM_ROUNDS:-5}" \
  --out "$RESULTS/npm_prefix_install_real.json" >"$WORK/npm_prefix_real.log" 2>&1 || { cat "$WORK/npm_prefix_real.log" >&2; exit 1; }

mark_load "2 /health"
echo "== 2 /health with wrk"
free_port() {
  # A port the kernel hands out for an ephemeral bind, released at once.
  "$BIN/bench_client" free-port
}
start_nginx() {
  local port; port=$(free_port)
  sed -e "s|@WORK@|$WORK|g" -e "s|@PORT@|$port|g" bench/nginx.conf.in >"$WORK/nginx.conf"
  taskset -c "$SERVER_CPU" nginx -c "$WORK/nginx.conf" -p "$WORK" -e "$WORK/nginx-error.log" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_health "$port"
  echo "$port" >"$WORK/nginx.port"
}
start_runner() {
  mkdir -p "$WORK/wrk-runner/projects" "$WORK/wrk-runner/data"
  XDG_DATA_HOME=$WORK/wrk-runner/data XDG_STATE_HOME=$WORK/wrk-runner/data XDG_CACHE_HOME=$WORK/wrk-runner/data \
    taskset -c "$SERVER_CPU" "$RUNNER" --port 0 --projects-dir "$WORK/wrk-runner/projects" \
    --log-level "$LOG_LEVEL" >"$WORK/wrk-runner.log" 2>&1 &
  RUNNER_PID=$!
  PIDS+=("$RUNNER_PID")
  local port=""
  for _ in $(seq 1 600); do
    port=$(sed -n 's/.*监听 .*:\([0-9][0-9]*\).*/\1/p' "$WORK/wrk-runner.log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "runner did not start; see $WORK/wrk-runner.log" >&2; exit 1; }
  wait_health "$port"
  echo "$port" >"$WORK/runner.port"
}
wait_health() {
  for _ in $(seq 1 200); do
    "$BIN/bench_client" get --port "$1" --path /health >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "no answer on port $1" >&2
  exit 1
}
run_wrk() {  # name port index
  WRK_JSON="$RESULTS/health_$1_$3.json" taskset -c "$CLIENT_CPU" wrk -t1 -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" \
    --latency -s bench/wrk_report.lua "http://127.0.0.1:$2/health" >"$WORK/wrk_$1_$3.txt"
}
start_nginx
start_runner
NGINX_PORT=$(cat "$WORK/nginx.port")
RUNNER_PORT=$(cat "$WORK/runner.port")
# Warm both up, then alternate so that a noisy neighbour hits both alike.
WRK_JSON=/dev/null taskset -c "$CLIENT_CPU" wrk -t1 -c"$WRK_CONNECTIONS" -d2s -s bench/wrk_report.lua \
  "http://127.0.0.1:$NGINX_PORT/health" >/dev/null
WRK_JSON=/dev/null taskset -c "$CLIENT_CPU" wrk -t1 -c"$WRK_CONNECTIONS" -d2s -s bench/wrk_report.lua \
  "http://127.0.0.1:$RUNNER_PORT/health" >/dev/null
for i in 1 2 3; do
  run_wrk nginx "$NGINX_PORT" "$i"
  run_wrk runner "$RUNNER_PORT" "$i"
done

machine_info end >"$RESULTS/machine_end.json"
(IFS=,; printf '[%s]\n' "${LOADS[*]}") >"$RESULTS/machine_loads.json"
"$BIN/bench_report" "$RESULTS"
echo "Report: bench/results/report.md"
