#!/usr/bin/env bash
# Builds the release of the current commit from a clean clone into dist/:
#   halvern-nextcloud-talk-VERSION-windows-x64.zip     the .exe and its documents
#   halvern-nextcloud-talk-VERSION-linux-x86_64.tar.gz the Linux binary and the same documents
#   halvern-nextcloud-talk_VERSION_amd64.deb           the Debian package
#   SHA256SUMS                                         their checksums (sha256sum -c SHA256SUMS)
# Uncommitted changes are left out. Time stamps come from the commit
# (SOURCE_DATE_EPOCH), so the same commit gives the same bytes.
#
# Usage: scripts/release.sh [--check] [--linux-only]
#   --check       build twice, in two folders, and compare the binaries and
#                 every artefact byte for byte; dist/ gets the first build's
#   --linux-only  leave out the Windows .zip (no cross tools, Wine or
#                 Windows libraries needed)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

check=0
windows=1
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    --linux-only) windows=0 ;;
    *) echo "usage: scripts/release.sh [--check] [--linux-only]" >&2; exit 2 ;;
  esac
done

log() { echo "release: $*" >&2; }
start=$SECONDS
commit="$(git rev-parse HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  log "uncommitted changes are left out: building $commit"
fi
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct "$commit")"
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
# Every build compiles everything itself: a compiler cache would hand the
# second build the first one's objects, and the comparison would prove
# nothing.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
export CCACHE_DISABLE=1

scripts/install-deps.sh
if ((windows)); then
  HNT_WIN_DEPS="$(scripts/windows-deps.sh | tail -n1)"
  # The notices must say what the packages of this machine say.
  if ! python3 scripts/third-party-notices.py | cmp -s - THIRD-PARTY-NOTICES.txt; then
    log "THIRD-PARTY-NOTICES.txt differs from the copyright files of the installed packages:"
    log "review the output of scripts/third-party-notices.py and commit it"
    exit 1
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/hnt-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# build FOLDER: a clone of the commit in FOLDER/src, built there; the
# artefacts land in FOLDER/out and the binaries as built in FOLDER/bin.
build() {
  local dir="$1" src="$1/src" t=$SECONDS
  mkdir -p "$dir/out" "$dir/bin"
  git clone -q --no-hardlinks "$repo" "$src"
  git -C "$src" -c advice.detachedHead=false checkout -q "$commit"

  cmake -S "$src" -B "$src/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  cmake --build "$src/build-release" -j2 --target release-archive
  (cd "$src/build-release" && cpack -G DEB >/dev/null)
  cp "$src"/build-release/*.tar.gz "$src"/build-release/*.deb "$dir/out/"
  cp "$src/build-release/src/main/halvern-nextcloud-talk" "$dir/bin/"

  if ((windows)); then
    cmake -S "$src" -B "$src/build-windows-release" -G Ninja \
      --toolchain "$src/cmake/windows-x64.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DHNT_WIN_DEPS="$HNT_WIN_DEPS" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
    cmake --build "$src/build-windows-release" -j2 --target release-archive
    cp "$src"/build-windows-release/*.zip "$dir/out/"
    cp "$src/build-windows-release/src/main/halvern-nextcloud-talk.exe" "$dir/bin/"
  fi
  (cd "$dir/out" && sha256sum -- * >SHA256SUMS)
  log "built in $dir in $((SECONDS - t)) s"
}

# logged FOLDER: build FOLDER with its output in FOLDER.log, shown on failure.
logged() {
  if ! build "$1" >"$1.log" 2>&1; then
    tail -n 40 "$1.log" >&2
    log "the build in $1 failed"
    exit 1
  fi
  tail -n 1 "$1.log" >&2
}

logged "$work/first"
if ((check)); then
  # Another folder, at another depth, under another name.
  mkdir -p "$work/second"
  logged "$work/second/build-b"
  differ=0
  for f in "$work"/first/bin/* "$work"/first/out/*; do
    other="$work/second/build-b/${f#"$work"/first/}"
    name="${f#"$work"/first/}"
    if cmp -s "$f" "$other"; then
      echo "same      $(sha256sum <"$f" | cut -c1-16)  $name"
    else
      echo "DIFFERENT $name"
      differ=1
    fi
  done
  if ((differ)); then
    log "the two builds differ"
    exit 1
  fi
  echo "reproducible: two builds of $commit in two folders are byte for byte the same"
fi

# The package declares what the binary needs at run time.
deb="$(ls "$work"/first/out/*.deb)"
depends="$(dpkg-deb --field "$deb" Depends)"
for need in "libcurl4 (>= 7.85.0)" libsodium23 libc6 libstdc++6; do
  case "$depends" in
    *"$need"*) ;;
    *) log "$(basename "$deb"): Depends lacks $need: $depends"; exit 1 ;;
  esac
done

rm -rf dist
mkdir dist
cp "$work"/first/out/* dist/
(cd dist && sha256sum -c --quiet SHA256SUMS)
log "dist/ holds the release of $commit ($((SECONDS - start)) s):"
ls -l dist >&2
