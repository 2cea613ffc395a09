#!/usr/bin/env bash
# The Sessions screen's search, keystroke by keystroke, over the synthetic
# corpus that app.sh and compare.sh use (about 2,000 sessions at 2 GB):
#
#   bench/sessions.sh [--size-mb 2000] [--seed 11] [--rounds 5]
#
# Builds tollbeam-sessionsbench and gen_corpus (Release, no sanitizers) in
# build/bench, writes the corpus under /tmp unless it is there, and prints the
# per-keystroke times on the main thread (target: under 16 ms each).
set -euo pipefail

SIZE_MB=2000
SEED=11
ROUNDS=5
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) SIZE_MB="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --rounds) ROUNDS="$2"; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--seed N] [--rounds N]" >&2; exit 2 ;;
  esac
done

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$REPO/build/bench"
CORPUS="/tmp/tollbeam-corpus-${SIZE_MB}mb-seed${SEED}"
WORK="$(mktemp -d /tmp/tollbeam-sessionsbench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLBEAM_SANITIZE=OFF \
  -DTOLLBEAM_TESTS=OFF -DTOLLBEAM_BENCH=ON >/dev/null
cmake --build "$BUILD" --target tollbeam-sessionsbench gen_corpus -j3 >/dev/null

if [ ! -d "$CORPUS/home" ] || [ ! -s "$CORPUS/truth.json" ]; then
  rm -rf "$CORPUS"
  mkdir -p "$CORPUS"
  "$BUILD/bench/gen_corpus" --out "$CORPUS" --claude-mb "$SIZE_MB" --seed "$SEED" >"$CORPUS/truth.json.tmp"
  mv "$CORPUS/truth.json.tmp" "$CORPUS/truth.json"
fi

H="$CORPUS/home"
export HOME="$H" CLAUDE_CONFIG_DIR="$H/.claude" CODEX_HOME="$H/.codex" XDG_DATA_HOME="$H/.local/share"
export XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" TZ=UTC
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

"$BUILD/bench/tollbeam-sessionsbench" --rounds "$ROUNDS" | tee "$WORK/out.json"
python3 - "$WORK/out.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
f, p = r["filterMs"], r["filterAndPaintMs"]
print(f"{r['recentSessions']} recent sessions, {r['keystrokes']} keystrokes")
print(f"filter per keystroke: median {f['median']:.2f} ms, p95 {f['p95']:.2f} ms, max {f['max']:.2f} ms   (target < 16)")
print(f"with one paint of the list: median {p['median']:.2f} ms, p95 {p['p95']:.2f} ms, max {p['max']:.2f} ms")
sys.exit(0 if f["max"] < 16 else 1)
PY
