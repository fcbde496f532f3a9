#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; with "fuzz",
# also clang and libFuzzer for scripts/fuzz.sh. Idempotent: does nothing when
# everything is there already.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
  python3 python3-jsonschema
  iproute2
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
