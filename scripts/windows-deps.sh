#!/usr/bin/env bash
# Installs the cross tools and Wine, and builds the Windows libraries the
# Windows build needs from Debian's source packages: libcurl (static, HTTP and
# HTTPS only, TLS through Schannel), GoogleTest, the single cpp-httplib
# header and a copy of the nlohmann-json headers. They land in a cache folder outside the clone, named by the versions
# that went into it, so a second run (or another clone) reuses them.
# Prints that folder on standard output as its last line (pass it as
# HNT_WIN_DEPS); progress goes to standard error.
#
# HNT_WIN_DEPS_CACHE overrides the cache root (default
# /var/cache/halvern-win-deps); HNT_WIN_DEPS_JOBS the make/ninja jobs
# (default 2).
set -euo pipefail
src_dir="$(cd "$(dirname "$0")/.." && pwd)"
cache_root="${HNT_WIN_DEPS_CACHE:-/var/cache/halvern-win-deps}"
jobs="${HNT_WIN_DEPS_JOBS:-2}"
# Raise when the recipe below changes in a way that changes the result.
recipe=3

log() { echo "windows-deps: $*" >&2; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# winbind brings Samba's ntlm_auth, through which Wine's SSPI makes the NTLM
# sign-in of the logged-on user that the proxy tests look for.
packages=(
  mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 winbind dpkg-dev make cmake ninja-build pkg-config
  googletest nlohmann-json3-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source packages come from the same mirror as the binary ones.
src_list=/etc/apt/sources.list.d/halvern-deb-src.sources
need_update=0
if ! apt-get source --print-uris curl >/dev/null 2>&1; then
  if [ ! -f "$src_list" ]; then
    log "adding deb-src entries for bookworm ($src_list)"
    $sudo tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  need_update=1
fi
if ((${#missing[@]})) || ((need_update)); then
  log "installing ${missing[*]:-(source indexes only)}"
  apt_get update -qq >&2
  if ((${#missing[@]})); then
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
fi

# The key: the source versions apt would fetch, the installed GoogleTest
# sources and the cross compiler.
src_version() {
  apt-get source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'[^']*' \\($1\\)_\\([^ ]*\\)\\.dsc .*/\\2/p" | head -n1
}
curl_v="$(src_version curl)"
httplib_v="$(src_version cpp-httplib)"
gtest_v="$(dpkg-query -W -f='${Version}' googletest)"
gcc_v="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
json_v="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
if [ -z "$curl_v" ] || [ -z "$httplib_v" ]; then
  log "cannot find the curl or cpp-httplib source package"; exit 1
fi
key="curl-${curl_v}_httplib-${httplib_v}_gtest-${gtest_v}_json-${json_v}_gcc-${gcc_v}_r${recipe}"
key="${key//[^A-Za-z0-9._+-]/_}"
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

$sudo mkdir -p "$cache_root"
[ -z "$sudo" ] || $sudo chown "$(id -u):$(id -g)" "$cache_root"
# One builder per cache folder at a time; the loser reuses the winner's work.
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

start=$SECONDS
work="$(mktemp -d "$cache_root/.build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib/pkgconfig"
log "building into $prefix (work folder $work)"

(
  cd "$work"
  apt-get source -qq --only-source "curl=$curl_v" "cpp-httplib=$httplib_v" >&2
)

# cpp-httplib: the single header from the source package. nlohmann-json is
# header-only; a copy of its headers keeps the host's /usr/include out of the
# cross build.
cp "$work"/cpp-httplib-*/httplib.h "$stage/include/httplib.h"
cp -r /usr/include/nlohmann "$stage/include/nlohmann"

# GoogleTest and GoogleMock.
log "GoogleTest $gtest_v"
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/windows-x64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" >&2
cmake --build "$work/gtest-build" -j "$jobs" >&2
cmake --install "$work/gtest-build" >&2

# libcurl: static, Schannel, HTTP and HTTPS only, no compression or IDN
# libraries, so it needs nothing but Windows' own DLLs. SSPI lets a proxy's
# Negotiate or NTLM sign-in use the logged-on user's credentials.
log "libcurl $curl_v"
curl_src="$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n1)"
(
  cd "$curl_src"
  ./configure --host=x86_64-w64-mingw32 --prefix="$stage" \
    CC=x86_64-w64-mingw32-gcc-posix \
    --disable-shared --enable-static --with-schannel --enable-sspi \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
    --without-zlib --without-brotli --without-zstd --without-libidn2 \
    --without-libpsl --without-nghttp2 --without-nghttp3 --without-ngtcp2 \
    --without-libssh2 --without-libssh --without-librtmp --without-winidn \
    --without-ca-bundle --without-ca-path >&2
  make -j "$jobs" -C lib >&2
  make -C lib install >&2
  make -C include install >&2
  make install-pkgconfigDATA >&2
)
# A proxy sign-in with the logon credentials needs all three.
for feature in SSPI SPNEGO NTLM; do
  if ! grep -q "^supported_features=.*\\b$feature\\b" "$stage/lib/pkgconfig/libcurl.pc"; then
    log "libcurl was built without $feature"; exit 1
  fi
done

# The folder is built under a temporary name and moved into place: the
# pkg-config files name their folder relative to themselves, and libtool's
# archive (with the build path in it) is not needed.
# GoogleTest is found through its CMake files, which are relocatable; its
# pkg-config files are not and go.
rm -f "$stage"/lib/*.la "$stage"/lib/pkgconfig/g{test,mock}*.pc
sed -i 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$stage"/lib/pkgconfig/libcurl.pc
if grep -rl "$stage" "$stage/lib/pkgconfig" >&2; then
  log "build path left in the pkg-config files"; exit 1
fi
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "done in $((SECONDS - start)) s"
echo "$prefix"
