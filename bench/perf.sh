#!/bin/sh
# Builds a release build of the plug-in and runs bench/perf.py on it. Extra
# arguments go to perf.py (e.g. --only 1,3, or --plugin PATH to measure
# another build; the last --plugin wins).
#
# Usage: bench/perf.sh [perf.py options]
# The build folder is build-bench, or $HNT_BENCH_BUILD.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HNT_BENCH_BUILD:-"$root/build-bench"}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=""
command -v jq >/dev/null 2>&1 || missing="$missing jq"
command -v python3 >/dev/null 2>&1 || missing="$missing python3"
if [ -n "$missing" ]; then
  $sudo apt-get update -qq
  # shellcheck disable=SC2086 # one word per package
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi
if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
  "$root/scripts/install-deps.sh"
fi

nice cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHNT_BENCH=ON >/dev/null
nice ninja -C "$build" halvern-nextcloud-talk halvern-devserver >/dev/null
cd "$root"
exec python3 bench/perf.py --plugin "$build/src/main/halvern-nextcloud-talk" "$@"
