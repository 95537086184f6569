#!/usr/bin/env bash
# Installs what is missing, builds in release mode and runs the desktop program when a display is
# available, else the headless agent runner. --headless chooses the runner anyway.
# Extra arguments go to the program (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
headless=0
if [ "${1:-}" = "--headless" ]; then headless=1; shift; fi
if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): running the headless agent runner."
  headless=1
fi
if [ "$headless" = 0 ]; then
  # xdg-utils: xdg-open, which opens the addresses the desktop program offers (install guides, the
  # session). The runner opens nothing, so a headless run does not ask for it.
  bash scripts/deps.sh xdg-utils
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelm-agent
  exec build/release/apps/brelm-agent/brelm-agent "$@"
fi
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target brelm-agent-runner
exec build/release/apps/brelm-agent-runner/brelm-agent-runner "$@"
