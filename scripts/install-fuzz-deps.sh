#!/usr/bin/env bash
# Installs what the fuzzers need besides the normal build: clang 14 with its
# runtime libraries (libFuzzer and the sanitizers). Optional: CI does not fuzz.
set -euo pipefail
bash "$(dirname "$0")/install-deps.sh" clang-14 libclang-rt-14-dev
