#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and starts Tollbeam.
# Arguments are passed on to Tollbeam.
#
# Without a desktop session (no DISPLAY, no WAYLAND_DISPLAY) and without
# arguments it draws the island over the user's own data into one PNG instead,
# says where it is, and leaves the user's settings as they were.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
app="$PWD/build/release/Tollbeam"

if [[ $# -gt 0 || -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec "$app" "$@"
fi

# The picture mode stores a daily budget of 30: keep the settings file aside
# and put it back afterwards, whatever happens.
settings="${HOME:?HOME is not set}/.config/Tollbeam/defaults.json"
saved="$(mktemp)"
had_settings=0
if [[ -f "$settings" ]]; then
    cp -p "$settings" "$saved"
    had_settings=1
fi
restore() {
    if [[ $had_settings == 1 ]]; then
        mkdir -p "$(dirname "$settings")"
        cp -p "$saved" "$settings"
    else
        rm -f "$settings"
    fi
    rm -f "$saved"
}
trap restore EXIT

picture="$PWD/build/tollbeam-snapshot.png"
echo "No desktop session found: drawing Tollbeam over your own usage data instead."
QT_QPA_PLATFORM=offscreen "$app" --snapshot "$picture"
echo "The picture is at $picture"
echo "To start the app itself, run 'bash scripts/run.sh' from a terminal inside a graphical desktop session."
