#!/usr/bin/env bash
# Installs what is needed and builds an optimised tree in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLBEAM_TESTS=OFF "$@"
cmake --build build/release -j "$(nproc)"
