#!/usr/bin/env bash
# Installs what is missing, builds in release mode and runs the desktop program when a display is
# available, else the headless agent runner. --headless (anywhere among the arguments) chooses the
# runner anyway. The other arguments go to the program (try --help); --minimized, which only the
# desktop program takes, is left out whenever the runner runs.
# Run as root in a checkout of another user's, it installs the packages and stops there: a build
# as root would leave root's files in the checkout, which the user's next run could not replace.
set -euo pipefail
cd "$(dirname "$0")/.."
headless=0
args=()
for a in "$@"; do
  if [ "$a" = --headless ]; then headless=1; else args+=("$a"); fi
done
source scripts/checkout.sh
if [ "$(id -u)" = 0 ] && [ "$(stat -c %u .)" != 0 ]; then
  bash scripts/deps.sh xdg-utils
  stop_as_root_in_others_checkout
fi
require_own_build_dir build/release
if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): running the headless agent runner."
  headless=1
fi
if [ "$headless" = 1 ]; then
  kept=()
  for a in ${args[@]+"${args[@]}"}; do
    if [ "$a" = --minimized ]; then
      echo "--minimized is for the desktop program: left out."
    else
      kept+=("$a")
    fi
  done
  args=(${kept[@]+"${kept[@]}"})
fi
if [ "$headless" = 0 ]; then
  # xdg-utils: xdg-open, which opens the addresses the desktop program offers (install guides, the
  # session). The runner opens nothing, so a headless run does not ask for it.
  bash scripts/deps.sh xdg-utils
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelm-agent
  exec build/release/apps/brelm-agent/brelm-agent ${args[@]+"${args[@]}"}
fi
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target brelm-agent-runner
exec build/release/apps/brelm-agent-runner/brelm-agent-runner ${args[@]+"${args[@]}"}
