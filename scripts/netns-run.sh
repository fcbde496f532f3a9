#!/bin/sh
# Runs a command in a network namespace of its own with loopback alone, up:
# a name that reaches the resolver fails there at once, and nothing the
# command sends can leave the machine. With --trust FILE, the command also
# gets a mount namespace in which the system's bundle of trusted authorities
# (libcurl's default CA file) holds the certificates of FILE as well, for
# the plug-in binary, which trusts nothing else. Both namespaces end with
# the command; the machine's own network and files stay as they were.
#
#   scripts/netns-run.sh [--trust FILE] COMMAND [ARGS...]
#
# Making namespaces needs root (CI runs as root). Without the rights the
# command runs as it is, after one line on standard error: the tests that
# need the namespace skip and say so.
set -eu

trust=""
if [ "${1:-}" = "--trust" ]; then
  trust="$2"
  shift 2
fi
if [ "$#" -eq 0 ]; then
  echo "usage: $0 [--trust FILE] COMMAND [ARGS...]" >&2
  exit 2
fi

bundle=/etc/ssl/certs/ca-certificates.crt
if ! unshare --net --mount true 2>/dev/null || ! command -v ip >/dev/null; then
  echo "netns-run: cannot make a network namespace here (root and iproute2 needed); running as it is" >&2
  exec "$@"
fi

combined=""
if [ -n "$trust" ]; then
  combined="$(mktemp)"
  trap 'rm -f "$combined"' EXIT
  { cat "$bundle" 2>/dev/null || true; cat "$trust"; } > "$combined"
fi

# unshare makes the new mount namespace's mounts private, so the bind
# mount stays inside it.
status=0
unshare --net --mount sh -c '
  set -e
  ip link set lo up
  if [ -n "$1" ]; then mount --bind "$1" "$2"; fi
  shift 2
  exec "$@"
' netns-run "$combined" "$bundle" "$@" || status=$?
exit "$status"
