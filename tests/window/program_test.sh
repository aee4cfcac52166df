#!/usr/bin/env bash
# The real program under an X server: its window and remembered state across two
# starts, and each start-up failure ending with status 101.
#   program_test.sh PROGRAM PROGRAM_WITHOUT_WINDOWS
set -uo pipefail
program=$1
without_windows=$2
[ -n "${DISPLAY:-}" ] || { echo "needs an X display (run under xvfb-run)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
state_file=$XDG_CONFIG_HOME/org.tessaline.TessalineII/.window-state.json
failures=0

check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# Runs COMMAND... until it succeeds or SECONDS have passed; a loaded machine may
# take long, so the deadlines are wide and a pass returns as soon as it can.
until_deadline() {  # until_deadline SECONDS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

mapped_window() {  # prints the id of the program's window if it is mapped
  local id
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"Tessaline II": \(/ && / [0-9]+x[0-9]+\+/ && !/ 10x10\+/ {print $1; exit}')
  [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$id"
}

window_id() {  # the id of the program's window once it is mapped, or nothing
  until_deadline 180 mapped_window
}

mapped_windows() {
  for w in $(xwininfo -root -tree | awk '/"Tessaline II": \(/ {print $1}'); do
    xwininfo -id "$w" | grep -q 'Map State: IsViewable' && echo "$w"
  done | wc -l
}

geometry() {  # WIDTHxHEIGHT+X+Y of window $1
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
                           /^ *Width/ {w=$NF} /^ *Height/ {h=$NF} END {print w "x" h "+" x "+" y}'
}

has_geometry() {  # has_geometry WINDOW GEOMETRY
  [ "$(geometry "$1")" = "$2" ]
}

geometry_becomes() {  # waits until window $1 has the geometry $2, then prints what it has
  until_deadline 120 has_geometry "$1" "$2"
  geometry "$1"
}

dark_at_top() {  # whether window $1 shows the page's dark background instead of a blank view
  local red
  red=$(import -window "$1" -crop 1x1+700+4 -depth 8 txt:- 2>/dev/null | sed -n 's/^0,0: *(\([0-9]*\).*/\1/p')
  [ -n "$red" ] && [ "$red" -lt 100 ]
}

page_painted() {  # waits until window $1 shows the page
  until_deadline 180 dark_at_top "$1"
}

start_program() {
  "$program" 2>"$work/stderr" &
  pid=$!
}

stop_program() {  # SIGTERM closes the window the ordinary way, saving its state
  kill -TERM "$pid"
  wait "$pid"
  status=$?
}

# First start: no remembered state, the configured window.
start_program
id=$(window_id)
check "a window titled Tessaline II" test -n "$id"
check "only one of them shows (got $(mapped_windows))" test "$(mapped_windows)" = 1
geom=$(geometry "$id")
check "opens at 1400x920 (got $geom)" test "${geom%%+*}" = 1400x920
check "the page paints" page_painted "$id"
if [ -n "${SCREENSHOT_DIR:-}" ]; then  # for a person to look at
  import -window root "$SCREENSHOT_DIR/tessaline-window.png" || true
fi
stop_program
check "closing ends with status 0 (got $status)" test "$status" = 0
check "the window state is saved on exit" grep -q '"width": 1400' "$state_file"
# The page stores its settings as it closes; they must reach the disk before the end.
check "the page's settings are on disk after the exit" grep -rqa tessaline-settings "$XDG_DATA_HOME/org.tessaline.TessalineII"

# Second start: a remembered state applies.
cat >"$state_file" <<'EOF'
{"main": {"width": 1200, "height": 800, "x": 30, "y": 20, "maximized": false, "fullscreen": false,
          "visible": true, "decorated": true}}
EOF
start_program
id=$(window_id)
# The window is mapped before it is moved to its place: wait for the place.
geom=$(geometry_becomes "$id" 1200x800+30+20)
check "restores the remembered 1200x800+30+20 (got $geom)" test "$geom" = 1200x800+30+20
stop_program
check "keeps the restored size on the next exit" grep -q '"width": 1200' "$state_file"

# Start-up failures.
env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>"$work/stderr"
status=$?
check "no display ends with 101 (got $status)" test "$status" = 101
check "  and says why: $(head -c 200 "$work/stderr")" grep -q "running the application" "$work/stderr"

"$without_windows" 2>"$work/stderr"
status=$?
check "a context that cannot be built ends with 101 (got $status)" test "$status" = 101
check "  and says why: $(head -c 200 "$work/stderr")" grep -q "creating the application context failed" "$work/stderr"

# No thread can be created once the address space is full: find, by halving, the
# limit at which the program loads but cannot map the context thread's stack.
outcome() {  # outcome LIMIT_KB -> low | thread | high
  ( ulimit -v "$1"; exec env -u DISPLAY "$program" ) 2>"$work/stderr" >/dev/null
  last_status=$?
  if grep -q "unable to create thread with 8MiB stack" "$work/stderr"; then echo thread
  elif grep -q "running the application\|application context" "$work/stderr"; then echo high
  else echo low; fi
}
lo=0 hi=16777216 found=""
while [ $((hi - lo)) -gt 256 ]; do
  mid=$(((lo + hi) / 2))
  case $(outcome "$mid") in
    thread) found=$mid; break ;;
    high) hi=$mid ;;
    low) lo=$mid ;;
  esac
done
check "a thread that cannot be created ends the start-up${found:+ (limit ${found} KiB)}" test -n "$found"
if [ -n "$found" ]; then
  outcome "$found" >/dev/null
  check "  with status 101 (got $last_status)" test "$last_status" = 101
  check "  and no window" test "$(grep -c 'cannot open' "$work/stderr")" = 0
fi

exit $((failures > 0))
