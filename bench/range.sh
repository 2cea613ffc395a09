#!/usr/bin/env bash
# The Spend screen's range switch over the synthetic corpus that app.sh and
# compare.sh use: the main thread's longest stall per switch with the report
# built on the main thread (as before) and on the engine queue (now), in one run:
#
#   bench/range.sh [--size-mb 2000] [--seed 11] [--rounds 3]
#
# Builds tollbeam-rangebench and gen_corpus (Release, no sanitizers) in
# build/bench, writes the corpus under /tmp unless it is there, and prints the
# medians and the largest stalls with their ratio.
set -euo pipefail

SIZE_MB=2000
SEED=11
ROUNDS=3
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
WORK="$(mktemp -d /tmp/tollbeam-rangebench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

bench_build tollbeam-rangebench gen_corpus

bench_corpus

bench_corpus_home

"$BUILD/bench/tollbeam-rangebench" --rounds "$ROUNDS" | tee "$WORK/out.json"
python3 - "$WORK/out.json" "$SIZE_MB" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
b, a, t = r["beforeStallMs"], r["afterStallMs"], r["afterArrivalMs"]
print(f"corpus: {sys.argv[2]} MB of Claude Code logs, {r['sessions']} sessions; {r['switches']} switches each way")
print(f"report built on the main thread: longest stall per switch median {b['median']:.1f} ms, max {b['max']:.1f} ms")
print(f"report built on the engine queue: median {a['median']:.1f} ms, max {a['max']:.1f} ms "
      f"(report arrives after a median {t['median']:.1f} ms)")
print(f"ratio of the largest stalls, before / after: {b['max'] / max(a['max'], 0.001):.1f}x")
PY
