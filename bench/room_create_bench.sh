#!/bin/sh
# Builds and runs the conversation creation benchmark: the plug-in's client
# against the curl command-line tool, over TLS on loopback.
#
# Usage: bench/room_create_bench.sh [N] [build folder]   (defaults: 50, build-bench)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-50}
build=${2:-"$root/build-bench"}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHNT_BENCH=ON >/dev/null
ninja -C "$build" -j2 room_create_bench >/dev/null
curl --version | head -n 1
"$build/bench/room_create_bench" "$n" curl
