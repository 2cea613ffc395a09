#!/usr/bin/env bash
# The chat screen's main thread and memory under one long reply, in a Claude
# Code and a Codex chat:
#
#   bench/chat.sh [--runs 5] [--cap 60] [--replies "nospace100k nospace5m spaces5m"]
#                 [--agents "claude codex"] [--phases "arrive open scroll"] [--no-quit] [--bin PATH]
#
# Builds tollbeam-chatbench (Release, no sanitizers) in build/bench and runs it
# offscreen in a scratch home whose ~/.local/bin/claude and codex are the bench
# itself playing the agent. Per reply and agent, each phase (the reply arriving,
# the chat opened from the list, the chat scrolled top to bottom) runs --runs
# times as a process of its own, killed after --cap seconds (then shown as
# "> cap"). Prints the median of the longest main-thread stalls and the peak
# memory growth as a multiple of the reply's bytes; then, unless --no-quit, the
# time a SIGTERM and the quit shortcut's action take to end the event loop when
# they come 300 ms into each phase. --bin runs a bench built elsewhere (say, from
# an earlier revision) instead of building this one.
#
# The long-chat figures: --replies chat2000 --phases "open resize" (a chat of
# 2,000 messages opened, and its window widened and narrowed again); the
# 20 MB reply: --replies spaces20m --phases "arrive open"; Select All and copy:
# --replies spaces5m --phases copy. Give TMPDIR to keep the scratch home apart.
set -euo pipefail

RUNS=5
CAP=60
REPLIES="nospace100k nospace5m spaces5m"
AGENTS="claude codex"
PHASES="arrive open scroll"
QUIT=1
BIN=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --cap) CAP="$2"; shift 2 ;;
    --replies) REPLIES="$2"; shift 2 ;;
    --agents) AGENTS="$2"; shift 2 ;;
    --phases) PHASES="$2"; shift 2 ;;
    --no-quit) QUIT=0; shift ;;
    --bin) BIN="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--cap SECONDS] [--replies LIST] [--agents LIST] [--phases LIST] [--no-quit] [--bin PATH]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"
if [ -z "$BIN" ]; then
  bench_build tollbeam-chatbench
  BIN="$BUILD/bench/tollbeam-chatbench"
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tollbeam-chatbench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
H="$WORK/home"
mkdir -p "$H/.local/bin" "$WORK/runtime" && chmod 700 "$WORK/runtime"
ln -s "$BIN" "$H/.local/bin/claude"
ln -s "$BIN" "$H/.local/bin/codex"

run() {  # <out file> args...: one process under the cap; "cap" when it was killed
  local out="$1"; shift
  if ! env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen \
      HOME="$H" CLAUDE_CONFIG_DIR="$H/.claude" CODEX_HOME="$H/.codex" XDG_DATA_HOME="$H/.local/share" \
      XDG_CONFIG_HOME="$H/.config" XDG_RUNTIME_DIR="$WORK/runtime" \
      timeout -s KILL "$CAP" "$BIN" "$@" >"$out" 2>/dev/null; then
    echo cap >"$out"
  fi
}

for reply in $REPLIES; do
  for agent in $AGENTS; do
    for phase in $PHASES; do
      for i in $(seq 1 "$RUNS"); do
        run "$WORK/$reply.$agent.$phase.$i" --agent "$agent" --reply "$reply" --phase "$phase"
        # A run that hit the cap will hit it again: one is enough.
        grep -q '^cap$' "$WORK/$reply.$agent.$phase.$i" && break
      done
      if [ "$QUIT" = 1 ]; then
        for how in signal key; do
          run "$WORK/quit.$reply.$agent.$phase.$how" --agent "$agent" --reply "$reply" --phase "$phase" \
            --quit-after 300 --quit "$how"
        done
      fi
    done
  done
done

python3 - "$WORK" "$RUNS" "$CAP" "$REPLIES" "$AGENTS" "$QUIT" "$PHASES" <<'PY'
import glob, json, statistics, sys
work, runs, cap, replies, agents, quit = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(), sys.argv[5].split(), sys.argv[6] == "1"
phases = sys.argv[7].split()
def load(path):
    t = open(path).read().strip()
    return None if t in ("", "cap") else json.loads(t)
print(f"medians of {runs} run(s); a process is killed after {cap} s")
print("reply        agent   phase   longest stall ms   peak memory / reply bytes")
worst = 0
for reply in replies:
    for agent in agents:
        for phase in phases:
            rs = [load(p) for p in sorted(glob.glob(f"{work}/{reply}.{agent}.{phase}.*"))]
            if not rs or any(r is None for r in rs):
                print(f"{reply:12} {agent:7} {phase:7} > {cap} s")
                worst = float("inf")
                continue
            stall = statistics.median(r["maxStallMs"] for r in rs)
            mem = statistics.median((r["rssPeakMB"] - r["rssBeforeMB"]) * 1024 * 1024 / r["replyBytes"] for r in rs)
            worst = max(worst, stall)
            print(f"{reply:12} {agent:7} {phase:7} {stall:16.1f}   {mem:6.2f}")
if quit:
    print("quit 300 ms into a phase: ms from the request to the end of the event loop")
    for reply in replies:
        for agent in agents:
            for phase in phases:
                cells = []
                for how in ("signal", "key"):
                    r = load(f"{work}/quit.{reply}.{agent}.{phase}.{how}")
                    cells.append(f"{how} > {cap} s" if r is None else f"{how} {r['quitMs']:.1f}")
                print(f"{reply:12} {agent:7} {phase:7} " + "   ".join(cells))
PY
