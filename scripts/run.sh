#!/usr/bin/env bash
# Installs what is needed, builds, and starts the plug-in, which then waits
# for a host speaking JSON-RPC on standard input (type requests, one per line;
# end with Ctrl-D).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
export HALVERN_PLUGIN_DATA="${HALVERN_PLUGIN_DATA:-$(mktemp -d)}"
echo "data folder: $HALVERN_PLUGIN_DATA" >&2
exec build/src/main/halvern-nextcloud-talk
