#!/usr/bin/env bash
# Installs what is missing, builds in release mode and runs the headless agent runner.
# Extra arguments go to the program (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target brelm-agent-runner
exec build/release/apps/brelm-agent-runner/brelm-agent-runner "$@"
