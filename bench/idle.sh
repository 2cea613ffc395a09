#!/usr/bin/env bash
# What the app costs at rest: its main thread's share of one core while each
# screen sits on a virtual display with nothing changing.
#
#   bench/idle.sh [--app build/release/Tollbeam] [--seconds 10] [--shots DIR] [--keep]
#
# Builds Tollbeam and its helper in build/release as scripts/build.sh does
# (a tree built already is reused), unless --app names a built program with
# the helper `tollbeam` beside it. Starts it on a display of its own (Xvfb,
# openbox, xcompmgr when installed) with a private session bus and a scratch
# home: 15 Claude Code sessions dated now, a stand-in `claude` that answers a
# chat with a short stream, and no file of the user's. Then, as a user would,
# with clicks and keys through xdotool:
#
#   the new-chat form, a finished chat, Spend, Skills & MCP, Settings, Actions
#   with two cards (sent through `tollbeam hook`), entering Sessions while the
#   sidebar's chat list is expanded (seconds 1 to 5 after the click), Sessions
#   with 15 sessions and one working (from 1 s after entering it, so that its
#   pulse runs), and the island expanded over the working session.
#
# Prints one line per screen: the main thread's CPU time (utime + stime of
# /proc/<pid>/task/<pid>/stat) over the window, as a share of one core, against
# its goal (2 %, or 3 % where a pulse or spinner runs). Exits 1 when a goal is
# missed, 2 when the run itself failed. --shots DIR keeps a PNG of each screen
# (to check that every click landed); --keep keeps the scratch folder.
# Under three minutes once built.
set -euo pipefail

APP=""
WINDOW=10
SHOTS=""
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --app) APP="$2"; shift 2 ;;
    --seconds) WINDOW="$2"; shift 2 ;;
    --shots) SHOTS="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: $0 [--app PATH] [--seconds N] [--shots DIR] [--keep]" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/lib.sh"

for tool in Xvfb openbox xdotool import dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "idle.sh: $tool is not installed (bash scripts/install-deps.sh)" >&2; exit 2; }
done

# The run itself happens on a session bus of its own, which ends with it.
if [ -z "${TOLLBEAM_IDLE_INNER:-}" ]; then
  if [ -z "$APP" ]; then
    bench_release_build Tollbeam tollbeam
    APP="$RELEASE/Tollbeam"
  fi
  APP="$(cd "$(dirname "$APP")" && pwd)/$(basename "$APP")"
  [ -x "$APP" ] && [ -x "$(dirname "$APP")/tollbeam" ] ||
    { echo "idle.sh: no Tollbeam with its helper at $APP" >&2; exit 2; }
  args=(--app "$APP" --seconds "$WINDOW")
  [ -n "$SHOTS" ] && args+=(--shots "$(mkdir -p "$SHOTS" && cd "$SHOTS" && pwd)")
  [ "$KEEP" = 1 ] && args+=(--keep)
  exec env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY TOLLBEAM_IDLE_INNER=1 \
    dbus-run-session -- bash "$0" "${args[@]}" 2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
fi

HELPER="$(dirname "$APP")/tollbeam"
WORK="$(mktemp -d /tmp/tollbeam-idlebench-XXXXXX)"
H="$WORK/home"
PIDS=()
cleanup() {
  local p
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    p="${PIDS[$i]}"
    kill "$p" 2>/dev/null || true
  done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ "$KEEP" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
fail() { echo "idle.sh: $*" >&2; exit 2; }

# ---- The scratch home ---------------------------------------------------------

mkdir -p "$H/.config/Tollbeam" "$H/.local/bin" "$H/.cache" "$H/.local/share"
chmod 700 "$H"
# The offer to connect the hooks was answered before: it would come first.
echo '{"connectOfferDismissed":true}' >"$H/.config/Tollbeam/defaults.json"

# 15 Claude Code sessions, each in a project folder of its own, the newest a
# few minutes old and the others 20 minutes apart: copies of the test fixtures
# with new ids, folders, first prompts and times. The first is a turn left half
# done, which goes on working later.
python3 - "$REPO/Tests/Fixtures" "$H" >"$WORK/sessions" <<'PY'
import datetime as dt, json, os, re, sys, uuid
fixtures, home = sys.argv[1], sys.argv[2]
templates = {
    "done": (f"{fixtures}/claude/projects/-home-dev-checkout/3f9b2c71-8d4e-4a6f-b0c2-5e7d1a9f4b36.jsonl",
             "/home/dev/checkout", "Show the order total with tax on the cart page"),
    "open": (f"{fixtures}/liveturn/claude/-home-dev-shop/7c2e9a41-3b5d-4f6e-8a1c-2d3e4f5a6b7c.jsonl",
             "/home/dev/shop", "Add a login page"),
}
prompts = ["Add a login page", "Show the order total with tax on the cart page", "Fix the flaky upload test",
           "Rename the billing module", "Explain the cache layer", "Move the docs to the new site",
           "Add dark mode to settings", "Speed up the search index", "Write tests for the parser",
           "Clean up the CI config", "Port the charts to the new API", "Find why the build is red",
           "Update the dependencies", "Add an export button", "Review the session store"]
stamp = re.compile(r'"timestamp":"([^"]+)"')
uuidlike = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
apiid = re.compile(r'(?<=")(msg_|req_|toolu_)[A-Za-z0-9]+')
def parse(t):
    return dt.datetime.fromisoformat(t.replace("Z", "+00:00")) if "T" in t else None
now = dt.datetime.now(dt.timezone.utc)
for i, prompt in enumerate(prompts):
    path, old_cwd, old_prompt = templates["open" if i == 0 else "done"]
    text = open(path).read()
    times = [p for p in (parse(t) for t in stamp.findall(text)) if p]
    shift = (now - dt.timedelta(minutes=4 + 20 * i)) - max(times)
    text = stamp.sub(lambda m: '"timestamp":"%s"' % (
        (parse(m.group(1)) + shift).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z" if parse(m.group(1)) else m.group(1)),
        text)
    # Every id new, so that no copy's requests count as another's.
    ids = {}
    text = uuidlike.sub(lambda m: ids.setdefault(m.group(0), str(uuid.uuid4())), text)
    text = apiid.sub(lambda m: ids.setdefault(m.group(0), m.group(1) + uuid.uuid4().hex[:24]), text)
    sid, project = ids[os.path.basename(path)[:-len(".jsonl")]], f"{home}/work/project-{i + 1:02d}"
    text = text.replace(old_cwd, project).replace(old_prompt, prompt)
    folder = f"{home}/.claude/projects/" + project.replace("/", "-")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(project, exist_ok=True)
    open(f"{folder}/{sid}.jsonl", "w").write(text)
    print(sid, project, f"{folder}/{sid}.jsonl")
PY
read -r WORKING_ID WORKING_PROJECT WORKING_LOG < <(sed -n 1p "$WORK/sessions")

# What Claude Code's hooks get on standard input: two permission requests of
# older sessions, and the prompt that sets the newest one working.
python3 - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
sessions = [line.split() for line in open(f"{work}/sessions")]
def write(name, event, session, **fields):
    sid, cwd = session[0], session[1]
    json.dump(dict(hook_event_name=event, session_id=sid, cwd=cwd, **fields), open(f"{work}/{name}.json", "w"))
write("card1", "PermissionRequest", sessions[2], tool_name="Bash",
      tool_input={"command": "npm test -- --watch=false", "description": "Run the tests once"},
      permission_suggestions=[{"type": "addRules", "rules": [{"toolName": "Bash", "ruleContent": "npm test:*"}],
                               "behavior": "allow", "destination": "localSettings"}])
write("card2", "PermissionRequest", sessions[4], tool_name="Write",
      tool_input={"file_path": sessions[4][1] + "/src/export.ts",
                  "content": "export const csv = (rows: string[][]) => rows.map((r) => r.join(',')).join('\\n');\n"})
write("prompt", "UserPromptSubmit", sessions[0], prompt="Now add tests for the login page")
PY

# The stand-in agent: a short stream-json conversation with Markdown, a tool
# use and its result line, as `claude -p ... --output-format stream-json` prints.
cat >"$H/.local/bin/claude" <<'SH'
#!/bin/sh
cat <<'EOF'
{"type":"system","subtype":"init","session_id":"6a0f3c1e-idle-bench","model":"claude-sonnet-4-5"}
{"type":"assistant","message":{"content":[{"type":"text","text":"I'll read the cart first."},{"type":"tool_use","id":"toolu_idle1","name":"Read","input":{"file_path":"src/Cart.tsx"}}]}}
{"type":"user","message":{"content":[{"tool_use_id":"toolu_idle1","type":"tool_result","content":"export function Cart() {}"}]}}
{"type":"assistant","message":{"content":[{"type":"text","text":"Done. The cart now shows:\n\n- the **subtotal**\n- the tax at `8.5 %`, on a line of its own\n\n```ts\nconst total = subtotal * 1.085;\n```\n\nRun `npm test` to check it."}]}}
{"type":"result","subtype":"success","is_error":false,"session_id":"6a0f3c1e-idle-bench","total_cost_usd":0.0421,"num_turns":2,"duration_ms":5200,"result":"Done."}
EOF
: >"$HOME/agent-ran"
SH
chmod +x "$H/.local/bin/claude"

export HOME="$H" XDG_RUNTIME_DIR="$H" CLAUDE_CONFIG_DIR="$H/.claude" CODEX_HOME="$H/.codex"
export XDG_CONFIG_HOME="$H/.config" XDG_DATA_HOME="$H/.local/share" XDG_CACHE_HOME="$H/.cache"
export QT_QPA_PLATFORM=xcb
BRIDGE="$XDG_DATA_HOME/Tollbeam/bridge"

# ---- The display ----------------------------------------------------------------

SCREEN_W=1440
SCREEN_H=900
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 "${SCREEN_W}x${SCREEN_H}x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 5>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start (see $WORK/xvfb.log)"
export DISPLAY=":$(head -n1 "$WORK/display")"
openbox >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
if command -v xcompmgr >/dev/null; then
  xcompmgr >/dev/null 2>&1 &
  PIDS+=($!)
fi
# openbox is up once it publishes the current desktop.
for _ in $(seq 50); do xdotool get_desktop >/dev/null 2>&1 && break; sleep 0.1; done

# ---- Measuring --------------------------------------------------------------------

TICK=$(getconf CLK_TCK)
# cpu_ticks PID: utime + stime of the process's main thread.
cpu_ticks() {
  local s
  s="$(cat "/proc/$1/task/$1/stat")" || fail "the app is gone"
  s="${s##*) }"
  set -- $s
  echo $((${12} + ${13}))
}
now_ns() { date +%s%N; }

FAILED=0
# measure NAME GOAL SECONDS: the main thread's share of a core over SECONDS.
measure() {
  local name="$1" goal="$2" secs="$3" t0 c0 t1 c1 pct verdict
  t0=$(now_ns); c0=$(cpu_ticks "$APP_PID")
  sleep "$secs"
  t1=$(now_ns); c1=$(cpu_ticks "$APP_PID")
  pct=$(python3 -c "print(f'{100.0 * ($c1 - $c0) / $TICK / (($t1 - $t0) / 1e9):.1f}')")
  if python3 -c "import sys; sys.exit(0 if $pct <= $goal else 1)"; then verdict=ok; else verdict=MISSED; FAILED=1; fi
  printf '%-52s %5s %% of a core   (goal <= %s %%)  %s\n' "$name" "$pct" "$goal" "$verdict"
  if [ -n "$SHOTS" ]; then
    import -window root "$SHOTS/$(echo "$name" | tr -cs 'A-Za-z0-9' '-' | sed 's/-$//').png" 2>/dev/null || true
  fi
}

# ---- The app --------------------------------------------------------------------

"$APP" >"$WORK/app.log" 2>&1 &
APP_PID=$!
PIDS+=($APP_PID)
for _ in $(seq 300); do [ -e "$BRIDGE/app.alive" ] && break; sleep 0.1; done
[ -e "$BRIDGE/app.alive" ] || fail "the app did not start (see $WORK/app.log)"

# A second start brings up the running copy's main window.
"$APP" >>"$WORK/app.log" 2>&1 || fail "the second start failed"
WIN=""
for _ in $(seq 100); do
  WIN="$(xdotool search --onlyvisible --pid "$APP_PID" --name '^Tollbeam$' 2>/dev/null | head -n1)" && [ -n "$WIN" ] && break
  sleep 0.1
done
[ -n "$WIN" ] || fail "no main window"
# Its content's top-left corner on the screen (inside openbox's frame).
read -r WX WY < <(python3 - "$WIN" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
d = x.XOpenDisplay(None)
rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
x.XTranslateCoordinates(d, int(sys.argv[1]), x.XDefaultRootWindow(d), 0, 0, rx, ry, child)
print(rx.value, ry.value)
PY
)

# click X Y: a click at a point of the window, then the pointer rests outside it.
click() {
  xdotool mousemove --sync $((WX + $1)) $((WY + $2)) click 1
  sleep 0.2
  xdotool mousemove --sync 2 $((SCREEN_H - 2))
}

# Where things are in the window (logical pixels from its top-left corner; the
# sidebar's rows below the Chat item are those of a sidebar with one chat).
COMPOSER=(565 366)
ACTIONS=(68 224)
SESSIONS=(68 258)
SPEND=(68 325)
SKILLS=(68 358)
SETTINGS=(68 623)
SIDEBAR_EMPTY=(20 500)

# screen_pixel X Y, pixel X Y: the colour at a point of the screen, of the window.
screen_pixel() { import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-Fa-f]\{6\}' | head -n1; }
pixel() { screen_pixel $((WX + $1)) $((WY + $2)); }
# go NAME X Y: clicks a sidebar item and waits until it shows selected, which
# tells a click that landed elsewhere (another layout) from a screen at rest.
go() {
  local name="$1" x="$2" y="$3"
  click "$x" "$y"
  for _ in $(seq 30); do
    [ "$(pixel 20 "$y")" != "$(pixel "${SIDEBAR_EMPTY[@]}")" ] && return
    sleep 0.1
  done
  fail "$name did not show selected after a click at ($x, $y) of the window: is the sidebar laid out as this script expects?"
}

echo "Tollbeam $APP on display $DISPLAY; main thread's CPU over ${WINDOW} s per screen"

sleep 3
measure "new-chat form" 2 "$WINDOW"

# A chat with the stand-in agent, to its end.
click "${COMPOSER[@]}"
xdotool type --delay 15 "Show the tax on a line of its own"
xdotool key ctrl+Return
for _ in $(seq 150); do [ -e "$H/agent-ran" ] && break; sleep 0.1; done
[ -e "$H/agent-ran" ] || fail "the chat did not start the stand-in agent"
sleep 3
measure "a finished chat" 2 "$WINDOW"

go "Spend" "${SPEND[@]}"
sleep 3
measure "Spend" 2 "$WINDOW"

go "Skills & MCP" "${SKILLS[@]}"
sleep 3
measure "Skills & MCP" 2 "$WINDOW"

go "Settings" "${SETTINGS[@]}"
sleep 3
measure "Settings" 2 "$WINDOW"

# Two permission requests through the real helper, which waits for the answers.
go "Actions" "${ACTIONS[@]}"
HOOKS=()
for f in card1 card2; do
  "$HELPER" hook <"$WORK/$f.json" >/dev/null 2>&1 &
  HOOKS+=($!)
  PIDS+=($!)
done
for _ in $(seq 50); do [ "$(ls "$BRIDGE/inbox" 2>/dev/null | grep -c '\.json$')" -ge 2 ] && break; sleep 0.1; done
[ "$(ls "$BRIDGE/inbox" 2>/dev/null | grep -c '\.json$')" -ge 2 ] || fail "the helper posted no requests"
# The island shows new requests expanded for 12 s.
sleep 14
measure "Actions, two cards" 2 "$WINDOW"
# The requests go with their hooks.
kill "${HOOKS[@]}" 2>/dev/null || true
sleep 2

# Entering a screen builds it; what follows the first second is what counts.
go "Sessions" "${SESSIONS[@]}"
sleep 1
measure "entering Sessions (1-5 s), chat list expanded" 2 4
go "Actions" "${ACTIONS[@]}"

# The newest session works again: a prompt in its log and the hook's mark, as
# Claude Code writes them, and a process of the agent's name in its folder.
python3 - "$WORKING_LOG" "$WORKING_ID" "$WORKING_PROJECT" <<'PY'
import datetime as dt, json, sys, uuid
log, sid, cwd = sys.argv[1:]
now = dt.datetime.now(dt.timezone.utc)
t = lambda s: (now - dt.timedelta(seconds=s)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
base = {"isSidechain": False, "userType": "external", "cwd": cwd, "sessionId": sid, "version": "2.0.14"}
lines = [
    dict(base, type="user", uuid=str(uuid.uuid4()), timestamp=t(6),
         message={"role": "user", "content": "Now add tests for the login page"}),
    dict(base, type="assistant", uuid=str(uuid.uuid4()), timestamp=t(2), requestId="req_idle_bench_1",
         message={"model": "claude-sonnet-4-5-20250929", "id": "msg_idle_bench_1", "type": "message", "role": "assistant",
                  "content": [{"type": "tool_use", "id": "toolu_idle_b1", "name": "Read", "input": {"file_path": "web/src/Login.tsx"}}],
                  "stop_reason": "tool_use", "usage": {"input_tokens": 4, "cache_creation_input_tokens": 900,
                  "cache_read_input_tokens": 15000, "output_tokens": 60}}),
]
with open(log, "a") as f:
    for l in lines: f.write(json.dumps(l) + "\n")
PY
"$HELPER" hook <"$WORK/prompt.json" >/dev/null
cp "$(command -v sleep)" "$WORK/claude"
(cd "$WORKING_PROJECT" && exec "$WORK/claude" 100000) &
PIDS+=($!)
# The next live ticks find it working; the Sessions screen is entered anew, so
# that its pulse runs within the window.
sleep 5
go "Sessions" "${SESSIONS[@]}"
sleep 1
measure "Sessions, 15 sessions, one working" 3 "$WINDOW"

# The island opens while the pointer rests on it: beside its compact form the
# desktop shows until it does.
beside=($((SCREEN_W / 2 - 200)) 30)
desktop="$(screen_pixel "${beside[@]}")"
xdotool mousemove --sync $((SCREEN_W / 2)) 4
for _ in $(seq 30); do [ "$(screen_pixel "${beside[@]}")" != "$desktop" ] && break; sleep 0.1; done
[ "$(screen_pixel "${beside[@]}")" != "$desktop" ] || fail "the island did not open under the pointer"
sleep 2
measure "island expanded, one session working" 3 "$WINDOW"
xdotool mousemove --sync 2 $((SCREEN_H - 2))

exit "$FAILED"
