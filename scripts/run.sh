#!/usr/bin/env bash
# Installs what is missing, builds in release mode and runs the desktop program when a display is
# available, else the headless agent runner. --headless chooses the runner anyway.
# Extra arguments go to the program (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
# xdg-utils: xdg-open, which opens the addresses the program offers (install guides, the session).
bash scripts/deps.sh xdg-utils
cmake --preset release >/dev/null
headless=0
if [ "${1:-}" = "--headless" ]; then headless=1; shift; fi
if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cmake --build --preset release --target brelm-agent
  exec build/release/apps/brelm-agent/brelm-agent "$@"
fi
[ "$headless" = 1 ] || echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): running the headless agent runner."
cmake --build --preset release --target brelm-agent-runner
exec build/release/apps/brelm-agent-runner/brelm-agent-runner "$@"
