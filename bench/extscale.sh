#!/usr/bin/env bash
# The "Skills & MCP" screen at scale: the main thread's CPU time for entering
# the screen, for Rescan, for a filter cleared and for each key typed into the
# filter, and its share of a core at rest, with 2,000 personal skills and 200
# MCP servers in a scratch home:
#
#   bench/extscale.sh [--skills 2000] [--servers 200] [--rest 10] [--runs 3] [--bench PATH]
#
# Builds tollbeam-extscalebench (Release, no sanitizers) in build/bench, or runs
# the one given with --bench (one built from other sources, to compare). Medians
# of the runs. Goals: entering + Rescan at most 0.3 s of main-thread CPU in all,
# at most 16 ms a key typed (the costliest of ten; --skills 20000 is the test
# of it), at rest at most 2 % of a core.
set -euo pipefail

SKILLS=2000
SERVERS=200
REST=10
RUNS=3
BIN=""
while [ $# -gt 0 ]; do
  case "$1" in
    --skills) SKILLS="$2"; shift 2 ;;
    --servers) SERVERS="$2"; shift 2 ;;
    --rest) REST="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --bench) BIN="$2"; shift 2 ;;
    *) echo "usage: $0 [--skills N] [--servers N] [--rest SECONDS] [--runs N] [--bench PATH]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
WORK="$(mktemp -d /tmp/tollbeam-extscale-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

if [ -z "$BIN" ]; then
  bench_build tollbeam-extscalebench
  BIN="$BUILD/bench/tollbeam-extscalebench"
fi

for i in $(seq 1 "$RUNS"); do
  H="$WORK/home.$i"
  mkdir -p "$H/.claude/projects"
  (
    bench_home "$H" "$H/.config" "$WORK/runtime.$i"
    "$BIN" --skills "$SKILLS" --servers "$SERVERS" --rest "$REST" >"$WORK/run.$i.out" 2>/dev/null
  )
done

python3 - "$WORK" "$RUNS" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
r = [json.load(open(f"{work}/run.{i}.out")) for i in range(1, runs + 1)]
med = lambda k: statistics.median(x[k] for x in r)
enter, rescan, clear, rest = med("enterCpuSeconds"), med("rescanCpuSeconds"), med("filterClearedCpuSeconds"), med("restShare")
key, worst = med("keyCpuSeconds"), med("worstKeyCpuSeconds")
print(f"{r[0]['skills']} skills, {r[0]['servers']} servers; {runs} run(s), medians of the main thread's CPU time")
print(f"entering the screen: {enter:.3f} s; Rescan: {rescan:.3f} s; in all {enter + rescan:.3f} s   (goal <= 0.3)")
print(f"a filter cleared: {clear:.3f} s")
print(f"a key typed into the filter: {key * 1000:.1f} ms on average, {worst * 1000:.1f} ms the costliest   (goal <= 16)")
print(f"at rest: {rest * 100:.2f} % of a core   (goal <= 2)")
sys.exit(0 if enter + rescan <= 0.3 and worst <= 0.016 and rest <= 0.02 else 1)
PY
