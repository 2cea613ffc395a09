#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and starts Tollbeam.
# Arguments are passed on to Tollbeam.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Without a desktop session Tollbeam says so in one line and exits with status 1.
exec build/release/Tollbeam "$@"
