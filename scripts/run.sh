#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and starts Tollbeam.
# The desktop application is not part of the tree yet: for now this builds the
# core library and the helper tool and prints where the helper is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
echo "Built the helper tool: $(pwd)/build/release/tollbeam"
