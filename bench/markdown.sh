#!/usr/bin/env bash
# The reply's Markdown parser before and after a change, in one run:
#
#   bench/markdown.sh [--before <git revision>] [--runs 5]
#
# Builds bench/markdownbench.cpp twice (optimised, no sanitizers) under /tmp:
# against Chat/Markdown.cpp of the revision (default: the parent of the last
# commit that changed it) parsing a streamed reply whole after every piece, as
# the reply view did then, and against the working tree parsing only each piece,
# as the view does now. Prints the medians side by side with their ratio.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
RUNS=5
BEFORE="$(git -C "$REPO" log -n 1 --format=%H -- Sources/TollbeamApp/Chat/Markdown.cpp)~1"
while [ $# -gt 0 ]; do
  case "$1" in
    --before) BEFORE="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    *) echo "usage: $0 [--before REV] [--runs N]" >&2; exit 2 ;;
  esac
done

WORK="$(mktemp -d /tmp/tollbeam-markdownbench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/old/Chat"
git -C "$REPO" show "$BEFORE:Sources/TollbeamApp/Chat/Markdown.cpp" > "$WORK/old/Chat/Markdown.cpp"
git -C "$REPO" show "$BEFORE:Sources/TollbeamApp/Chat/Markdown.hpp" > "$WORK/old/Chat/Markdown.hpp"
QT="$(pkg-config --cflags --libs Qt6Core Qt6Gui)"
build() {  # <include dir> <output>
  g++ -std=c++20 -O2 -DNDEBUG -fPIC -I"$1" "$REPO/bench/markdownbench.cpp" "$1/Chat/Markdown.cpp" $QT -o "$2"
}
build "$WORK/old" "$WORK/before" &
build "$REPO/Sources/TollbeamApp" "$WORK/after" &
wait

"$WORK/before" --whole --runs "$RUNS" > "$WORK/before.txt"
"$WORK/after" --runs "$RUNS" > "$WORK/after.txt"
echo "case | before ms | after ms | before/after"
paste -d' ' "$WORK/before.txt" "$WORK/after.txt" | awk '{
  n = NF / 2; name = ""; for (i = 1; i < n; i++) name = name $i " ";
  b = $n; a = $(2 * n); printf "%s| %.1f | %.1f | %.1fx\n", name, b, a, (a > 0 ? b / a : 0) }'
