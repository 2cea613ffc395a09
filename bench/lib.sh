# Sourced by the benchmark scripts: the Release build (no sanitizers) in
# build/bench and the synthetic Claude Code corpus under /tmp.
# REPO and BUILD are set here; the corpus ones need SIZE_MB and SEED.
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$REPO/build/bench"

# bench_build [-jN] target...: configures build/bench once and builds the targets.
bench_build() {
  local jobs=-j3
  case "${1:-}" in -j*) jobs="$1"; shift ;; esac
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLBEAM_SANITIZE=OFF \
    -DTOLLBEAM_TESTS=OFF -DTOLLBEAM_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target "$@" "$jobs" >/dev/null
}

# bench_corpus: writes the corpus of SIZE_MB and SEED to $CORPUS unless it is
# there whole (its home and the truth file that is written last).
bench_corpus() {
  if [ ! -d "$CORPUS/home" ] || [ ! -s "$CORPUS/truth.json" ]; then
    rm -rf "$CORPUS"
    mkdir -p "$CORPUS"
    "$BUILD/bench/gen_corpus" --out "$CORPUS" --claude-mb "$SIZE_MB" --seed "$SEED" >"$CORPUS/truth.json.tmp"
    mv "$CORPUS/truth.json.tmp" "$CORPUS/truth.json"
  fi
}

# bench_home HOME CONFIG RUNTIME: exports a home whose agents' folders and
# data lie under HOME, settings under CONFIG and the runtime folder (made,
# private) at RUNTIME, in UTC, so a run leaves the user's own alone.
bench_home() {
  export HOME="$1" CLAUDE_CONFIG_DIR="$1/.claude" CODEX_HOME="$1/.codex" XDG_DATA_HOME="$1/.local/share"
  export XDG_CONFIG_HOME="$2" XDG_RUNTIME_DIR="$3" TZ=UTC
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# bench_corpus_home: the agents' folders are the corpus's; settings and the
# runtime folder go to $WORK.
bench_corpus_home() {
  H="$CORPUS/home"
  bench_home "$H" "$WORK/config" "$WORK/runtime"
}

# bench_release_build target...: builds the targets in the tree that
# scripts/build.sh and run.sh use (build/release), for benchmarks of the app
# that a user starts; a tree they built already is reused as it is.
RELEASE="$REPO/build/release"
bench_release_build() {
  cmake -S "$REPO" -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLBEAM_TESTS=OFF >/dev/null
  cmake --build "$RELEASE" --target "$@" -j3 >/dev/null
}

# bench_transcripts SRC DIR COUNT MB: writes COUNT transcripts of about MB
# megabytes each into DIR (f00000-….jsonl on), SRC's lines repeated under
# request and message ids of their own, so none is a copy of another.
bench_transcripts() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import os, sys
src, folder, count, mb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lines = open(src).read().splitlines()
for n in range(count):
    name = os.path.join(folder, "f%05d-0000-4000-8000-000000000000.jsonl" % n)
    with open(name, "w") as f:
        size, k = 0, 0
        while size < mb * 1_000_000:
            for line in lines:
                line = line.replace("req_011CVk", "req_%05d%06dx" % (n, k)).replace("msg_01", "msg_%05d%06d" % (n, k))
                f.write(line + "\n")
                size += len(line) + 1
            k += 1
PY
}
