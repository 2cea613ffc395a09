#!/usr/bin/env bash
# The island's main thread while its expanded inbox shows a 5 MB command, a
# file write of 5 MB of words that mix scripts, a 2 MB plan, a question with
# 2,000 options, an ordinary request among 500 junk inbox files, and ten
# records with 60 MB titles, each beside one ordinary request in the same run:
#
#   bench/island.sh [--rounds 5]
#
# Builds tollbeam-islandbench (Release, no sanitizers) in build/bench and runs
# it offscreen in a scratch home. Prints the medians of each case's longest
# main-thread stall, their ratios to the ordinary request's, and each case's
# peak resident memory.
set -euo pipefail

ROUNDS=5
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
bench_build tollbeam-islandbench
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen \
  "$BUILD/bench/tollbeam-islandbench" --rounds "$ROUNDS"
