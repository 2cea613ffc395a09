#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them.
#
#   scripts/fuzz.sh [-t SECONDS] [-p PARALLEL] [-b] [TARGET...]
#
#   -t SECONDS   how long each target runs (default 600)
#   -p PARALLEL  how many targets run at once, one process each (default 3)
#   -b           only build
#   TARGET       target names (folders under fuzz/corpus); default: all
#
# Each target starts from its seeds (fuzz/corpus/<target>) and crash regressions
# (fuzz/regressions/<target>) and grows a working corpus in build/fuzz/work/<target>,
# which is kept between runs and never committed. Findings land in
# build/fuzz/findings/<target>/; a minimised copy of each one that was fixed
# belongs in fuzz/regressions/<target>/, where the tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=3
build_only=0
while getopts "t:p:b" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    p) parallel=$OPTARG ;;
    b) build_only=1 ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

bash scripts/install-fuzz-deps.sh
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLBEAM_FUZZ=ON -DTOLLBEAM_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$(nproc)"
[ "$build_only" = 1 ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# The largest input worth trying for each surface.
max_len() {
  case $1 in
    dates) echo 64 ;;
    formats) echo 32 ;;
    bridge_records) echo 2048 ;;
    pricing_file) echo 12000 ;;
    claude_lines | codex_lines | live_turn) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# The targets' scratch folders go into one folder of this run (memory-backed where
# possible), removed at the end also when a target crashed before it could clean up.
scratch_base=/dev/shm
[ -w "$scratch_base" ] || scratch_base=${TMPDIR:-/tmp}
TOLLBEAM_FUZZ_TMP=$(mktemp -d "$scratch_base/tollbeam-fuzz-run-XXXXXX")
trap 'rm -rf "$TOLLBEAM_FUZZ_TMP"' EXIT
export TOLLBEAM_FUZZ_TMP

run_one() {
  local t=$1 work=$build/work/$1 findings=$build/findings/$1
  mkdir -p "$work" "$findings" "fuzz/regressions/$t"
  local status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$build/fuzz/fuzz_$t" "$work" "fuzz/corpus/$t" "fuzz/regressions/$t" \
    -dict=fuzz/json.dict -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    >"$build/$t.log" 2>&1 || status=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$' || echo "?")
  if [ "$status" = 0 ]; then
    echo "$t: ok, $execs executions in ${seconds}s"
  else
    echo "$t: FINDING (exit $status), see $build/$t.log and $findings/"
  fi
  return "$status"
}
export -f run_one max_len
export build seconds

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'
