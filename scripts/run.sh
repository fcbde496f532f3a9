#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the demo (the
# development server plus the host console driving the plug-in; see "Try it"
# in the README). Arguments go to scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/demo.sh "$@"
