#!/usr/bin/env bash
# A resumed Claude Code transcript beside the one it went on from (the pair in
# Tests/Fixtures/resumed): the learned cold prefix, the "New chat" price, the
# status line against the Sessions row; then the status line's time in a
# project folder that also holds OLD transcripts last written before the pair
# began and RECENT ones written since (about MB megabytes each).
#
#   bench/resumepair.sh [--old 300] [--recent 10] [--mb 2] [--runs 21]
#
# Builds tollbeam-resumepair and tollbeam (Release, no sanitizers) in
# build/bench; everything it writes lives in a temporary home.
set -euo pipefail

OLD=300
RECENT=10
MB=2
RUNS=21
while [ $# -gt 0 ]; do
  case "$1" in
    --old) OLD="$2"; shift 2 ;;
    --recent) RECENT="$2"; shift 2 ;;
    --mb) MB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    *) echo "usage: $0 [--old N] [--recent N] [--mb N] [--runs N]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
WORK="$(mktemp -d /tmp/tollbeam-resumepair-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
bench_build tollbeam-resumepair tollbeam

bench_home "$WORK/home" "$WORK/home/.config" "$WORK/runtime"
PROJECT="$HOME/.claude/projects/-home-dev-billing"
mkdir -p "$PROJECT"
cp "$REPO"/Tests/Fixtures/resumed/projects/-home-dev-billing/*.jsonl "$PROJECT/"
EARLIER="$PROJECT/6e1c9a42-3b7d-4f25-a8e0-2d94c5b7f013.jsonl"
RESUMED="$PROJECT/b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4.jsonl"
touch -d "2026-03-09T14:07:34Z" "$EARLIER"
touch -d "2026-03-09T14:31:36Z" "$RESUMED"

echo "== the pair"
"$BUILD/bench/tollbeam-resumepair" "$RESUMED" "2026-03-09T14:33:00Z"

# Other sessions of the project: the earlier transcript's lines under ids of
# their own, repeated to the size asked for.
python3 - "$EARLIER" "$PROJECT" "$OLD" "$RECENT" "$MB" <<'PY'
import os, sys
src, project, old, recent, mb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
lines = open(src).read().splitlines()
for n in range(old + recent):
    name = os.path.join(project, "f%05d-0000-4000-8000-000000000000.jsonl" % n)
    with open(name, "w") as f:
        size, k = 0, 0
        while size < mb * 1_000_000:
            for line in lines:
                line = line.replace("req_011CVk", "req_%05d%06dx" % (n, k)).replace("msg_01", "msg_%05d%06d" % (n, k))
                f.write(line + "\n")
                size += len(line) + 1
            k += 1
    # Old ones were last written before the pair began, recent ones after.
    t = "2026-02-01T10:00:00Z" if n < old else "2026-03-09T15:00:00Z"
    os.system("touch -d %s %s" % (t, name))
PY

echo "== status line, $OLD old and $RECENT recent transcripts of ${MB} MB beside the pair"
INPUT="{\"session_id\":\"b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4\",\"transcript_path\":\"$RESUMED\",\"model\":{\"id\":\"claude-sonnet-4-5-20250929\",\"display_name\":\"Sonnet 4.5\"}}"
echo "$INPUT" | "$BUILD/tollbeam" statusline
times=()
for _ in $(seq "$RUNS"); do
  start=$(date +%s%N)
  echo "$INPUT" | "$BUILD/tollbeam" statusline >/dev/null
  times+=($(( ($(date +%s%N) - start) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "median %.1f ms over %d runs (min %.1f, max %.1f)\n", a[int((NR+1)/2)]/1000, NR, a[1]/1000, a[NR]/1000}'
