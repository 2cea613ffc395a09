#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and starts Tollbeam.
# Arguments are passed on to Tollbeam.
#
# Without a desktop session (no DISPLAY, no WAYLAND_DISPLAY) and without
# arguments it draws the island over the user's own data into one PNG instead
# and says where it is. The picture mode never writes the user's settings, so a
# copy of Tollbeam running meanwhile keeps every change made in it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
app="$PWD/build/release/Tollbeam"

if [[ $# -gt 0 || -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec "$app" "$@"
fi

picture="$PWD/build/tollbeam-snapshot.png"
echo "No desktop session found: drawing Tollbeam over your own usage data instead."
QT_QPA_PLATFORM=offscreen "$app" --snapshot "$picture"
echo "The picture is at $picture"
echo "To start the app itself, run 'bash scripts/run.sh' from a terminal inside a graphical desktop session."
