#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need beyond the build's own, only those missing.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/deps.sh" wrk nginx-light procps util-linux
