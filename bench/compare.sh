#!/usr/bin/env bash
# Side-by-side load benchmark against a generic usage reporter (the npm package
# ccusage 20.0.24, its native linux-x64 binary) on one synthetic Claude Code corpus.
#
#   bench/compare.sh [--size-mb 2000] [--runs 5] [--seed 11] [--keep]
#
# Builds tollbeam-bench and gen_corpus (Release, no sanitizers) in build/bench,
# installs the peer into /tmp/peer (never into the repository), writes the corpus
# under /tmp, then alternates the programs run by run and prints medians and
# ratios. Machines are noisy: only ratios from one run mean anything.
set -euo pipefail

SIZE_MB=2000
RUNS=5
SEED=11
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) SIZE_MB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: $0 [--size-mb N] [--runs N] [--seed N] [--keep]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
PEER_DIR=/tmp/peer
PEER_VERSION=20.0.24
PEER="$PEER_DIR/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
CORPUS="/tmp/tollbeam-corpus-${SIZE_MB}mb-seed${SEED}"
WORK="$(mktemp -d /tmp/tollbeam-compare-XXXXXX)"
trap 'rm -rf "$WORK"; if [ "$KEEP" = 0 ]; then rm -rf "$CORPUS"; fi' EXIT

bench_build -j4 tollbeam-bench gen_corpus

if [ ! -f "$PEER" ]; then
  mkdir -p "$PEER_DIR"
  (cd "$PEER_DIR" && npm init -y >/dev/null && npm install --no-audit --no-fund "ccusage@$PEER_VERSION" >/dev/null)
fi
# The package's launcher marks the binary executable on first use; we run it directly.
chmod +x "$PEER"

bench_corpus

H="$CORPUS/home"
export HOME="$H" CLAUDE_CONFIG_DIR="$H/.claude" CODEX_HOME="$H/.codex" XDG_DATA_HOME="$H/.local/share"
export TZ=UTC

measure() {  # name, command... -> $WORK/<name>.<i>.out and .time
  local name="$1"; shift
  /usr/bin/time -v "$@" >"$WORK/$name.$i.out" 2>"$WORK/$name.$i.time"
}

# One untimed pass of each warms the page cache alike for both.
"$PEER" daily --offline --json >/dev/null
"$BUILD/bench/tollbeam-bench" --cold-only >/dev/null
for i in $(seq 1 "$RUNS"); do
  measure ours-cold "$BUILD/bench/tollbeam-bench" --cold-only
  measure peer "$PEER" daily --offline --json
  measure ours "$BUILD/bench/tollbeam-bench" --no-engine
  measure engine "$BUILD/bench/tollbeam-bench" --no-append
done

python3 - "$WORK" "$RUNS" "$CORPUS/truth.json" "$SIZE_MB" <<'EOF'
import json, re, statistics, sys
work, runs, truth_path, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def wall(path):
    text = open(path).read()
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", text)
    h, mnt, s = m.groups()
    return int(h or 0) * 3600 + int(mnt) * 60 + float(s)

def rss(path):
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read()).group(1))

med = statistics.median
ours = [json.load(open(f"{work}/ours.{i}.out")) for i in range(1, runs + 1)]
peer = [json.load(open(f"{work}/peer.{i}.out")) for i in range(1, runs + 1)]
cold_wall = med(wall(f"{work}/ours-cold.{i}.time") for i in range(1, runs + 1))
peer_wall = med(wall(f"{work}/peer.{i}.time") for i in range(1, runs + 1))
cold_in = med(o["coldSeconds"] for o in ours)
warm = med(o["warmSeconds"] for o in ours)
append = med(o["appendSeconds"] for o in ours)
ours_rss = med(rss(f"{work}/ours.{i}.time") for i in range(1, runs + 1))
engine = [json.load(open(f"{work}/engine.{i}.out")) for i in range(1, runs + 1)]
engine_warm = med(e["engineWarmSeconds"] / e["engineColdSeconds"] for e in engine)
backtest = med(e["backtestSeconds"] / e["engineColdSeconds"] for e in engine)
peer_rss = med(rss(f"{work}/peer.{i}.time") for i in range(1, runs + 1))

t = ours[0]["tokens"]
p = peer[0]["totals"]
truth = json.load(open(truth_path))["total"]
mine = (t["input"], t["cacheWriteShort"] + t["cacheWriteLong"], t["cacheRead"], t["output"])
theirs = (p["inputTokens"], p["cacheCreationTokens"], p["cacheReadTokens"], p["outputTokens"])
true = (truth["input"], truth["cacheWriteShort"] + truth["cacheWriteLong"], truth["cacheRead"], truth["output"])
equal = mine == theirs == true and all(o["tokens"] == t for o in ours) and all(o["appendSeen"] for o in ours)

print(f"corpus: {size} MB of Claude Code logs, {ours[0]['sessions']} sessions, {ours[0]['requests']} requests; {runs} runs, medians")
print(f"tokens (input, cache write, cache read, output): ours {mine} peer {theirs} true {true} -> {'equal' if equal else 'DIFFERENT'}")
print(f"cold load + report: ours {cold_in:.3f} s in process, {cold_wall:.3f} s whole process; peer daily report {peer_wall:.3f} s")
print(f"  speed-up (peer / ours, whole processes): {peer_wall / cold_wall:.2f}x   (target >= 3)")
print(f"reload, nothing changed: {warm * 1000:.1f} ms = {100 * warm / cold_in:.2f}% of cold   (target <= 2%)")
print(f"reload after one appended line: {append * 1000:.1f} ms = {100 * append / cold_in:.2f}% of cold   (target <= 5%)")
print(f"peak RSS: ours {ours_rss} KiB (cold, warm and append in one process), peer {peer_rss} KiB = {100 * ours_rss / peer_rss:.1f}%   (target <= 60%)")
print(f"engine: refresh with nothing changed {100 * engine_warm:.2f}% of the cold refresh   (target <= 5%); "
      f"backtest over all sessions {100 * backtest:.2f}% of the cold refresh   (target <= 25%)")
sys.exit(0 if equal else 1)
EOF
