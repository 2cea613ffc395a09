#!/usr/bin/env bash
# The status line's time beside 0, 10, 50 and 200 other transcripts of about
# MB megabytes each, all written to since the session began: the resumed pair
# of Tests/Fixtures/resumed in one project folder with the others.
#
#   bench/statusline.sh [--mb 10] [--runs 21] [--cold-runs 5] [--counts "0 10 50 200"] [--bin PATH]
#
# warm: the kept request ids are there and the files are in the page cache.
# cold: the kept request ids are removed and the transcripts' pages are
# evicted from the page cache (posix_fadvise DONTNEED on each of them, so the
# rest of the machine keeps its cache) before every run.
# --bin times another build of the helper (an older one, to compare).
# Builds tollbeam (Release, no sanitizers) in build/bench; everything it writes
# lives under $TMPDIR (default /tmp).
set -euo pipefail

MB=10
RUNS=21
COLD_RUNS=5
COUNTS="0 10 50 200"
BIN=""
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) MB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --cold-runs) COLD_RUNS="$2"; shift 2 ;;
    --counts) COUNTS="$2"; shift 2 ;;
    --bin) BIN="$2"; shift 2 ;;
    *) echo "usage: $0 [--mb N] [--runs N] [--cold-runs N] [--counts \"0 10 50 200\"] [--bin PATH]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tollbeam-statusline-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
if [ -z "$BIN" ]; then
  bench_build tollbeam
  BIN="$BUILD/tollbeam"
fi

bench_home "$WORK/home" "$WORK/home/.config" "$WORK/runtime"
PROJECTS="$HOME/.claude/projects"
PROJECT="$PROJECTS/-home-dev-billing"
mkdir -p "$PROJECT"
cp "$REPO"/Tests/Fixtures/resumed/projects/-home-dev-billing/*.jsonl "$PROJECT/"
EARLIER="$PROJECT/6e1c9a42-3b7d-4f25-a8e0-2d94c5b7f013.jsonl"
RESUMED="$PROJECT/b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4.jsonl"
touch -d "2026-03-09T14:07:34Z" "$EARLIER"
touch -d "2026-03-09T14:31:36Z" "$RESUMED"
KEPT="$HOME/.cache/Tollbeam/statusline-request-ids"

# The largest count's transcripts, made once in a pool outside the agent's
# folders: the earlier transcript's lines under ids of their own.
MAX=0
for n in $COUNTS; do [ "$n" -gt "$MAX" ] && MAX=$n; done
POOL="$WORK/pool"
mkdir -p "$POOL"
bench_transcripts "$EARLIER" "$POOL" "$MAX" "$MB"
# 2026-03-09T15:00:00Z: after the pair began
if [ "$MAX" -gt 0 ]; then touch -d "2026-03-09T15:00:00Z" "$POOL"/f*-0000-4000-8000-000000000000.jsonl; fi

evict() {
  python3 - "$PROJECTS" <<'PY'
import os, sys
for root, _, files in os.walk(sys.argv[1]):
    for f in files:
        fd = os.open(os.path.join(root, f), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}

median() {
  sort -n | awk '{a[NR]=$1} END {printf "median %7.1f ms over %2d runs (min %.1f, max %.1f)", a[int((NR+1)/2)]/1000, NR, a[1]/1000, a[NR]/1000}'
}

INPUT="{\"session_id\":\"b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4\",\"transcript_path\":\"$RESUMED\",\"model\":{\"id\":\"claude-sonnet-4-5-20250929\",\"display_name\":\"Sonnet 4.5\"}}"
once() {
  local start
  start=$(date +%s%N)
  echo "$INPUT" | "$BIN" statusline >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000 ))
}

echo "helper: $BIN; $MB MB each"
for n in $COUNTS; do
  # The first n of the pool, beside the pair.
  rm -f "$PROJECT"/f*-0000-4000-8000-000000000000.jsonl
  for ((i = 0; i < n; i++)); do
    f=$(printf 'f%05d-0000-4000-8000-000000000000.jsonl' "$i")
    ln "$POOL/$f" "$PROJECT/$f"
  done
  line=$(echo "$INPUT" | "$BIN" statusline)
  warm=$(for _ in $(seq "$RUNS"); do once; done | median)
  cold=$(for _ in $(seq "$COLD_RUNS"); do rm -f "$KEPT"; evict; once; done | median)
  printf '%3d others  warm %s  cold %s  [%s]\n' "$n" "$warm" "$cold" "$line"
done
