#!/usr/bin/env bash
# The demo: installs what is needed, builds, starts the development server (a
# Nextcloud with Talk simulated in memory) and runs the host console through a
# short script: connect with an app password, create a conversation with every
# setting, show the server's conversations, restart the plug-in, log out. On a
# terminal the console then stays open for your own commands; otherwise the
# demo ends there.
#
# Usage: scripts/demo.sh [--build-dir DIR] [--server URL]
#   --build-dir DIR  use the programs already built in DIR (nothing is installed or built)
#   --server URL     use a development server that already runs at URL
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
server=""
while (($#)); do
  case "$1" in
    --build-dir) build="${2:?--build-dir needs a folder}"; shift 2 ;;
    --server) server="${2:?--server needs an address}"; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target halvern-nextcloud-talk halvern-console halvern-devserver
  build=build
fi
devserver="$build/tools/devserver/halvern-devserver"
console="$build/tools/console/halvern-console"

interactive=false
if [ -t 0 ] && [ -t 1 ]; then interactive=true; fi
heading() {
  if $interactive; then printf '\n\033[1;34m== %s\033[0m\n' "$*"; else printf '\n== %s\n' "$*"; fi
}

work="$(mktemp -d "${TMPDIR:-/tmp}/halvern-demo.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$server" ]; then
  heading "Starting the development server"
  "$devserver" --url-file "$work/url" >"$work/devserver.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    if [ -s "$work/url" ] || ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -s "$work/url" ]; then
    cat "$work/devserver.log" >&2
    echo "demo: the development server did not start" >&2
    exit 1
  fi
  server="$(cat "$work/url")"
  sed '/^Try:/,$d' "$work/devserver.log"
fi

# Both consoles share one data folder, as one host installation would.
common=(--server "$server" --data "$work/data")

cat >"$work/part1.txt" <<'EOF'
# The plug-in has just started with an empty data folder: no account yet.
status
# Connect with the demo account's app password; the server comes from --server.
# The plug-in checks the account and the Talk app before it keeps the account.
connect alice demo-app-password
# A public conversation with every setting: a password, a description, and a
# lobby that keeps guests waiting for the next hour.
create "Team sync" password="correct horse battery staple" description="Weekly planning: agenda & notes" lobby=+1h
EOF

cat >"$work/part2.txt" <<'EOF'
# A new plug-in process finds the saved account in its data folder.
status
# Log out. The app password was typed in rather than obtained by a browser
# login, so the plug-in forgets it but leaves it valid at the server.
logout
EOF

heading "Host console, part 1: connect and create a conversation"
"$console" "${common[@]}" --script "$work/part1.txt"

heading "What the development server holds now"
"$devserver" --list "$server"

heading "Host console, part 2: restart the plug-in and log out"
if $interactive; then
  cat >>"$work/part2.txt" <<EOF

# Your turn; the console stays open. For example:
#   connect alice demo-app-password
#   create "My room" password=secret1234 lobby=+30m
#   login     (the browser login: open the page it prints and press "Grant access")
# $server/ lists the server's conversations in a browser.
EOF
  "$console" "${common[@]}" --script "$work/part2.txt" --interactive
else
  "$console" "${common[@]}" --script "$work/part2.txt"
fi
