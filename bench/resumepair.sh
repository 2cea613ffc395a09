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
bench_transcripts "$EARLIER" "$PROJECT" $((OLD + RECENT)) "$MB"
# Old ones were last written before the pair began, recent ones after.
for ((n = 0; n < OLD + RECENT; n++)); do
  t="2026-03-09T15:00:00Z"
  [ "$n" -lt "$OLD" ] && t="2026-02-01T10:00:00Z"
  touch -d "$t" "$PROJECT/$(printf 'f%05d-0000-4000-8000-000000000000.jsonl' "$n")"
done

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
