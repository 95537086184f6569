#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest (under the sanitizers, the
# benchmark programs as well).
# Usage: scripts/test.sh [default|ci|sanitize|sanitize-all]   (default: default)
#   default       every test
#   ci            the tests that are not unit tests (those of the program, the supervisor, the real
#                 peers, the local registry, the load and online tests, and those only a build
#                 without the sanitizers can show), with warnings refused
#   sanitize      every component's unit tests and two tests of the program (window_test,
#                 ui_robustness_test) under the address and undefined-behaviour sanitizers
#   sanitize-all  every test but the program's other tests under those sanitizers
# CI (.ci/run) runs ci, then sanitize: each test once.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
source scripts/checkout.sh
bash scripts/deps.sh
stop_as_root_in_others_checkout
require_own_build_dir "build/$preset"
# The three builds' objects together outgrow ccache's default 5 GB, and a full cache evicts what the
# next build needs; raise a smaller limit once (a larger one is left as it is).
if command -v ccache >/dev/null; then
  limit=$(ccache -k max_size 2>/dev/null || echo 0)
  bytes=$(numfmt --from=auto "$limit" 2>/dev/null || echo 0)
  if [ "$bytes" != 0 ] && [ "$bytes" -lt 15000000000 ]; then
    ccache -M 15G >/dev/null
  fi
fi
cmake --preset "$preset" >/dev/null
start=$SECONDS
cmake --build --preset "$preset" -j "$(nproc)"
echo "== $preset: build took $((SECONDS - start)) s"
# Many tests mostly wait on their child processes: twice as many at once as there are processors
# keeps them busy; a test of the real program counts for two.
start=$SECONDS
ctest --preset "$preset" -j "$(( $(nproc) * 2 ))"
echo "== $preset: tests took $((SECONDS - start)) s"
# The benchmark programs, built with the sanitizers too, on short counts: a memory check.
if [ "${preset#sanitize}" != "$preset" ]; then
  start=$SECONDS
  bash scripts/bench_memcheck.sh "build/$preset"
  echo "== $preset: benchmark programs took $((SECONDS - start)) s"
fi
# The web interface's own table tests, once (they do not depend on the preset).
if [ "$preset" = default ] || [ "$preset" = ci ]; then
  start=$SECONDS
  (cd ui && npm test --silent)
  echo "== $preset: web interface tests took $((SECONDS - start)) s"
fi
record_ci_step "$preset"
