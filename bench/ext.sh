#!/usr/bin/env bash
# The extension scan as the app runs it, against the core's cold load, on one
# synthetic Claude Code corpus (the one compare.sh and app.sh use) plus a home
# with 50 skills and 10 MCP servers:
#
#   bench/ext.sh [--size-mb 2000] [--runs 3] [--seed 11] [--drop]
#
# Builds tollbeam-bench, tollbeam-extbench and gen_corpus (Release, no
# sanitizers) in build/bench, writes the corpus under /tmp unless it is there,
# then per run: the core's cold load + report as a whole process, and the
# "Skills & MCP" screen offscreen while its store scans (scan time, longest
# main-thread stalls). The generated logs carry their sessions' dates, so the
# scan's window is moved to cover all of them (--whole-corpus): every log is
# priced, as the core's cold load reads every log. Medians of the runs; ratios
# from one machine only.
set -euo pipefail

SIZE_MB=2000
RUNS=3
SEED=11
KEEP=1
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) SIZE_MB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --drop) KEEP=0; shift ;;
    *) echo "usage: $0 [--size-mb N] [--runs N] [--seed N] [--drop]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
CORPUS="/tmp/tollbeam-corpus-${SIZE_MB}mb-seed${SEED}"
WORK="$(mktemp -d /tmp/tollbeam-extbench-XXXXXX)"
trap 'rm -rf "$WORK"; if [ "$KEEP" = 0 ]; then rm -rf "$CORPUS"; fi' EXIT

bench_build tollbeam-bench tollbeam-extbench gen_corpus

bench_corpus

H="$CORPUS/home"
F="$WORK/home"
mkdir -p "$F"
export XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" TZ=UTC
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

core() {  # the core's cold load over the corpus home
  HOME="$H" CLAUDE_CONFIG_DIR="$H/.claude" CODEX_HOME="$H/.codex" XDG_DATA_HOME="$H/.local/share" "$@"
}
ext() {  # the inventory from the fixture home, the logs from the corpus
  HOME="$F" CLAUDE_CONFIG_DIR="$H/.claude" CODEX_HOME="$F/.codex" XDG_DATA_HOME="$F/.local/share" "$@"
}

ext "$BUILD/bench/tollbeam-extbench" --fixture "$F" --whole-corpus >/dev/null  # writes the fixture, warms the page cache
core "$BUILD/bench/tollbeam-bench" --cold-only >/dev/null
for i in $(seq 1 "$RUNS"); do
  core /usr/bin/time -v "$BUILD/bench/tollbeam-bench" --cold-only >"$WORK/core.$i.out" 2>"$WORK/core.$i.time"
  ext /usr/bin/time -v "$BUILD/bench/tollbeam-extbench" --fixture "$F" --whole-corpus >"$WORK/ext.$i.out" 2>"$WORK/ext.$i.time"
done

python3 - "$WORK" "$RUNS" "$SIZE_MB" <<'PY'
import json, re, statistics, sys
work, runs, size = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def wall(path):
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", open(path).read())
    h, mnt, s = m.groups()
    return int(h or 0) * 3600 + int(mnt) * 60 + float(s)
med = statistics.median
rng = range(1, runs + 1)
ext = [json.load(open(f"{work}/ext.{i}.out")) for i in rng]
core_wall = med(wall(f"{work}/core.{i}.time") for i in rng)
ext_wall = med(wall(f"{work}/ext.{i}.time") for i in rng)
scan = med(e["scanSeconds"] for e in ext)
scan_stall = max(e["scanStallMs"] for e in ext)
publish_stall = max(e["publishStallMs"] for e in ext)
open_ms = med(e["openMs"] for e in ext)
stall = max(scan_stall, publish_stall)
ok = scan <= 1.5 * core_wall and stall <= 50
print(f"corpus: {size} MB of Claude Code logs; fixture home: {ext[0]['skills']} skills, {ext[0]['servers']} servers; "
      f"{ext[0]['scannedSessions']} logs scanned; {runs} run(s), medians")
print(f"scan (screen shown -> report published): {scan:.3f} s; core cold load + report {core_wall:.3f} s "
      f"-> {scan / core_wall:.2f}x   (target <= 1.5)")
print(f"whole extbench process: {ext_wall:.3f} s -> {ext_wall / core_wall:.2f}x of the core's")
print(f"longest main-thread stall while the scan ran: {scan_stall:.1f} ms; at its publication (tiles and tables "
      f"built, laid out and drawn): {publish_stall:.1f} ms   (target <= 50)")
print(f"opening the screen and drawing it first (not part of the scan): {open_ms:.1f} ms")
sys.exit(0 if ok else 1)
PY
