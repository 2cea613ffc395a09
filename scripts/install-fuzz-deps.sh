#!/usr/bin/env bash
# Installs what the fuzzers need besides the normal build: clang 14 with its
# runtime libraries (libFuzzer and the sanitizers). Optional: CI does not fuzz.
set -euo pipefail
bash "$(dirname "$0")/install-deps.sh"
packages=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
