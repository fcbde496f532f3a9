#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build-fuzz/ and
# runs each for SECONDS (default 30), one after the other, starting from the
# seeds in fuzz/corpus/. Inputs that find a fault are kept in
# build-fuzz/findings/TARGET/; any finding fails the script.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: json, host_line,
# server_address, server_answers, credentials, browser_address)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(json host_line server_address server_answers credentials browser_address)
fi

scripts/install-deps.sh fuzz
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHNT_FUZZ=ON >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  echo "=== fuzz_$t: $seconds s ==="
  corpus="build-fuzz/corpus/$t"
  findings="build-fuzz/findings/$t"
  mkdir -p "$corpus" "$findings"
  # New inputs go to the first folder; the checked-in seeds stay as they are.
  if ! ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$t" 2>&1 | tail -n 25; then
    failed+=("$t")
  fi
  if [ -n "$(ls -A "$findings")" ]; then
    [[ " ${failed[*]} " == *" $t "* ]] || failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/findings/)"
  exit 1
fi
echo "fuzzing: no findings"
