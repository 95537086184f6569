#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest.
# Usage: scripts/test.sh [default|sanitize]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
# The web interface's own table tests, once (they do not depend on the preset).
if [ "$preset" = default ]; then
  (cd ui && npm test --silent)
fi
