#!/usr/bin/env bash
# The Windows target, cross-built on Linux and tested under Wine: installs the
# cross tools and Wine, builds (or reuses) the Windows libraries, builds
# build-windows/src/main/halvern-nextcloud-talk.exe and its tests, runs the
# tests under wine64, then runs the end-to-end tests of the Linux build
# against the .exe through wine64.
# Usage: scripts/test-windows.sh (or scripts/test.sh windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
start=$SECONDS

scripts/install-deps.sh
HNT_WIN_DEPS="$(scripts/windows-deps.sh | tail -n1)"
export HNT_WIN_DEPS
echo "Windows libraries: $HNT_WIN_DEPS ($((SECONDS - start)) s)"

cmake --preset windows >/dev/null
cmake --build --preset windows

# A Wine prefix of the build's own, made once; the Mono and Gecko installers
# are switched off, so nothing waits for a dialog.
export WINEPREFIX="$root/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# One Wine server for every run below, started here (with its own output) and
# ended when this script ends. Wine gives every process it starts the standard
# error of the process that starts it, so a server that a test's wine64
# started would keep that test's standard error open, and print there at its
# end what was left. The same holds for Wine's system processes, so they are
# started here too, with null output. The prefix folder must exist first, or
# the server does not start. A server left from an earlier run is ended first.
mkdir -p "$WINEPREFIX"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p 2>"$root/build-windows/wineserver.log"
trap '"$wineserver" -k 2>/dev/null || true' EXIT
t=$SECONDS
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine64" wineboot --init >/dev/null 2>&1 </dev/null
  echo "Wine prefix made in $((SECONDS - t)) s"
else
  "$wine64" wineboot >/dev/null 2>&1 </dev/null
fi

t=$SECONDS
# Under load, Wine now and then fails to start a test program at all (the
# test fails within 10 ms and prints nothing); the preset runs a failed test
# a second time.
ctest --preset windows -j2 </dev/null
echo "Windows unit tests under Wine: $((SECONDS - t)) s"

# The end-to-end tests are Linux programs that start the plug-in; here they
# start the .exe through wine64, in two shards side by side.
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_test
t=$SECONDS
# What the .exe writes is checked against the host protocol's description too.
lines="$root/build-windows/protocol-lines"
rm -rf "$lines"
mkdir -p "$lines"
pids=()
for shard in 0 1; do
  HNT_PLUGIN_BINARY="$root/build-windows/src/main/halvern-nextcloud-talk.exe" HNT_PLUGIN_RUNNER="$wine64" \
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard HNT_PROTOCOL_LINES="$lines" \
    build/src/main/e2e_test --gtest_brief=1 --gtest_filter='-WindowsProxyE2E.*' </dev/null \
    >"build-windows/e2e-wine-$shard.log" 2>&1 &
  pids+=($!)
done

# The proxy tests of the .exe give it test names such as "cloud.test" that
# only the recording proxy knows; a plug-in that ignored the proxy would look
# them up. So they run beside the shards in a network namespace of their own
# with nothing but loopback (scripts/netns-run.sh), where such a look-up
# fails at once. Wine opens the network connections of its programs in its
# server, so the namespace gets a Wine server of its own, on a prefix of its
# own (two servers on one prefix break its data protection), and every Wine
# process in there gets the same TMPDIR, below which Wine keeps its server's
# socket. As root (CI) the namespace must be had: HNT_PRIVATE_NETWORK turns
# the tests' skip into a failure.
# (A script in a string, not a function: netns-run.sh passes through sh,
# which drops exported functions.)
proxy_tests='
  set -e
  root=$1 wine64=$2 wineserver=$3 lines=$4
  export TMPDIR="$root/build-windows/proxy-tmp" WINEPREFIX="$root/build-windows/wine-proxy"
  mkdir -p "$TMPDIR" "$WINEPREFIX"
  "$wineserver" -p 2>"$root/build-windows/wineserver-proxy.log"
  trap "\"$wineserver\" -k 2>/dev/null || true" EXIT
  t=$SECONDS
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine64" wineboot --init >/dev/null 2>&1 </dev/null
    echo "Wine prefix of the proxy tests made in $((SECONDS - t)) s"
  else
    "$wine64" wineboot >/dev/null 2>&1 </dev/null
  fi
  HNT_PLUGIN_BINARY="$root/build-windows/src/main/halvern-nextcloud-talk.exe" HNT_PLUGIN_RUNNER="$wine64" \
    HNT_PROTOCOL_LINES="$lines" \
    "$root/build/src/main/e2e_test" --gtest_brief=1 --gtest_filter="WindowsProxyE2E.*" </dev/null
'
private=()
if [ "$(id -u)" -eq 0 ]; then private=(HNT_PRIVATE_NETWORK=1); fi
env "${private[@]}" scripts/netns-run.sh bash -c "$proxy_tests" proxy-tests "$root" "$wine64" "$wineserver" "$lines" \
  >build-windows/e2e-wine-proxy.log 2>&1 &
pids+=($!)

failed=0
for i in 0 1 2; do
  if ! wait "${pids[$i]}"; then failed=1; fi
done
cat build-windows/e2e-wine-0.log build-windows/e2e-wine-1.log build-windows/e2e-wine-proxy.log
echo "End-to-end tests of the .exe under Wine: $((SECONDS - t)) s"
if ((failed)); then echo "end-to-end tests under Wine failed"; exit 1; fi
/usr/bin/python3 docs/host_protocol_test.py --description docs/host-protocol.openrpc.json \
  --version "$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  --service src/service/service.cc --texts src/service/texts.cc --lines "$lines" --e2e-binary build/src/main/e2e_test
echo "Windows stage done in $((SECONDS - start)) s"
