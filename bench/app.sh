#!/usr/bin/env bash
# The application's model at start and at rest, against the core's cold load,
# on one synthetic Claude Code corpus (the one compare.sh uses):
#
#   bench/app.sh [--size-mb 2000] [--runs 1] [--idle 60] [--seed 11] [--keep]
#
# Builds tollbeam-bench, tollbeam-appbench and gen_corpus (Release, no
# sanitizers) in build/bench, writes the corpus under /tmp unless it is there,
# then per run: the core's cold load + report as a whole process, and the app's
# model offscreen (first published total, longest main-thread stall during the
# first refreshes, CPU while idling, peak RSS). Ratios from one run only.
set -euo pipefail

SIZE_MB=2000
RUNS=1
IDLE=60
SEED=11
KEEP=1
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) SIZE_MB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --idle) IDLE="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --drop) KEEP=0; shift ;;
    *) echo "usage: $0 [--size-mb N] [--runs N] [--idle SECONDS] [--seed N] [--drop]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
CORPUS="/tmp/tollbeam-corpus-${SIZE_MB}mb-seed${SEED}"
WORK="$(mktemp -d /tmp/tollbeam-appbench-XXXXXX)"
trap 'rm -rf "$WORK"; if [ "$KEEP" = 0 ]; then rm -rf "$CORPUS"; fi' EXIT

bench_build tollbeam-bench tollbeam-appbench gen_corpus

bench_corpus

# Both write their calibration cache (and the app its defaults) under this home,
# as compare.sh's runs do; the logs themselves are only read.
bench_corpus_home

"$BUILD/bench/tollbeam-bench" --cold-only >/dev/null  # warms the page cache
for i in $(seq 1 "$RUNS"); do
  /usr/bin/time -v "$BUILD/bench/tollbeam-bench" --cold-only >"$WORK/core.$i.out" 2>"$WORK/core.$i.time"
  "$BUILD/bench/tollbeam-appbench" --idle "$IDLE" >"$WORK/app.$i.out"
done

python3 - "$WORK" "$RUNS" "$SIZE_MB" <<'PY'
import json, re, statistics, sys
work, runs, size = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def wall(path):
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", open(path).read())
    h, mnt, s = m.groups()
    return int(h or 0) * 3600 + int(mnt) * 60 + float(s)
def rss(path):
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read()).group(1))
med = statistics.median
rng = range(1, runs + 1)
app = [json.load(open(f"{work}/app.{i}.out")) for i in rng]
core_wall = med(wall(f"{work}/core.{i}.time") for i in rng)
core_rss = med(rss(f"{work}/core.{i}.time") for i in rng)
first = med(a["firstTotalSeconds"] for a in app)
stall = max(a["maxStallMs"] for a in app)
cpu = max(a["idleCpuPercent"] for a in app)
app_rss = med(a["peakRssKiB"] for a in app)
ok = first <= 1.3 * core_wall and stall <= 50 and cpu < 1 and app_rss <= 1.5 * core_rss
print(f"corpus: {size} MB of Claude Code logs, {app[0]['sessions']} sessions; {runs} run(s)")
print(f"first published total: {first:.3f} s from process start; core cold load + report {core_wall:.3f} s "
      f"-> {first / core_wall:.2f}x   (target <= 1.3)")
print(f"longest main-thread stall during the first refreshes: {stall:.1f} ms   (target <= 50)")
print(f"idle CPU over {app[0]['idleSeconds']:.0f} s after the first refresh: {cpu:.3f}% of one core   (target < 1)")
print(f"peak RSS: app {app_rss} KiB, core {core_rss} KiB -> {app_rss / core_rss:.2f}x   (target <= 1.5)")
sys.exit(0 if ok else 1)
PY
