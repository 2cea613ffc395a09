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

. "$(dirname "$0")/lib.sh"
CORPUS="/tmp/tollbeam-corpus-${SIZE_MB}mb-seed${SEED}"
WORK="$(mktemp -d /tmp/tollbeam-sessionsbench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

bench_build tollbeam-sessionsbench gen_corpus

bench_corpus

bench_corpus_home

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
