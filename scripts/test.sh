#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
# Usage: scripts/test.sh [default|asan|tsan|windows]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# The Windows .exe: cross-built, tested under Wine (scripts/test-windows.sh).
if [ "$preset" = windows ]; then exec scripts/test-windows.sh; fi
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j2
