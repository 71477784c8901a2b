#!/usr/bin/env bash
# The desktop application under Xvfb with a session bus: the main window shows
# a page of the program's scheme, a page calls a command and acts on its reply,
# Ctrl+Alt+Space (sent with xdotool) toggles the quick-search window at its
# place, closing the main window hides it while a tray shows its icon (a
# StatusNotifier watcher with a host on the bus) and quits with the caches saved
# once where none does, a second start hands over and fronts it, SIGTERM quits
# with the caches saved, Ctrl+Q in the main window quits the same way, two first
# starts at once make one instance; the first start moves an
# earlier version's files to the XDG folders and turns no launch at login on.
# Screenshots go to
# build/desktop-screenshots/. The last line reads "desktop: pass N fail M".
#
# Usage: tests/desktop/xvfb_test.sh [build dir]   (default build/asan; builds nothing)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/asan}" && pwd)
if [ -z "${VORLISK_IN_XVFB:-}" ]; then
  export VORLISK_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$build" 2> >(grep -v -E "dbus-daemon|SpiRegistry" >&2)
fi

app=$build/src/main/vorlisk
probe=$build/tests/desktop/vorlisk-desktop-probe
xprobe=$build/tests/desktop/vorlisk-xprobe
tray_host=$build/tests/desktop/vorlisk-tray-host
shots=$root/build/desktop-screenshots
mkdir -p "$shots"
tmp=$(mktemp -d)
mkdir -p "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/state" "$tmp/run"
chmod 700 "$tmp/run"
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache XDG_STATE_HOME=$tmp/state \
  XDG_RUNTIME_DIR=$tmp/run
# GTK and WebKit keep caches for the process's life; that is no leak of ours.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
# JavaScriptCore's own shared pointers trip the vptr check inside libstdc++'s
# header (see CMakeLists.txt); that one is let through, and every other report
# fails the run (ubsan_clean below).
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0
log=$tmp/state/vorlisk/updater.log
# What an earlier version left in its data folder.
old=$tmp/data/Belvane/Vorlisk
mkdir -p "$old"
printf '%s' '{"excludes":["/srv/skip"]}' >"$old/settings.json"
echo "an earlier version's line" >"$old/updater.log"
pass=0 fail=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok - $name"; pass=$((pass + 1)); else echo "not ok - $name"; fail=$((fail + 1)); fi
}
# Every wait is for an event (a window mapped or drawn, a log line, a process
# gone) and gives up after a minute, saying what did not come.
bound=60
eventually() {  # eventually WHAT COMMAND...: COMMAND succeeds within $bound seconds
  local what=$1; shift
  local deadline=$((SECONDS + bound))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then echo "  no $what within $bound s" >&2; return 1; fi
    sleep 0.2
  done
}
state_is() { [[ "$("$xprobe" state "$1")" =~ $2 ]]; }
wait_state() {  # wait_state ROLE PATTERN: `vorlisk-xprobe state ROLE` comes to match PATTERN
  eventually "$1 window $2" state_is "$1" "$2" || { echo "  $1 is $("$xprobe" state "$1")" >&2; return 1; }
}
has_line() { grep -q -E "$2" "$1" 2>/dev/null; }
wait_line() { eventually "line /$2/ in $1" has_line "$1" "$2"; }  # wait_line FILE PATTERN
gone() { ! kill -0 "$1" 2>/dev/null; }
# The window of ROLE shows its page: a picture of it holds more than the few
# colours of an empty window.
drawn() {
  [[ "$("$xprobe" state "$1")" =~ ^mapped\ (-?[0-9]+)\ (-?[0-9]+)\ ([0-9]+)\ ([0-9]+)$ ]] || return 1
  import -window root -crop "${BASH_REMATCH[3]}x${BASH_REMATCH[4]}+${BASH_REMATCH[1]}+${BASH_REMATCH[2]}" "$tmp/$1.png" 2>/dev/null &&
    [ "$(identify -format %k "$tmp/$1.png" 2>/dev/null)" -ge 32 ]
}
# No sanitizer report but the vptr check of libstdc++'s shared-pointer header.
ubsan_clean() {
  ! grep -h "runtime error" "$@" | grep -v -q "bits/shared_ptr_base.h:[0-9]*:[0-9]*: runtime error: member call on address .* which does not point to an object of type '_Sp_counted_base'"
}
# The page acted on its reply: it made another call after the reply came.
acted_on_reply() {
  awk '/^reply main platform_info ok$/ { seen = 1; next } seen && /^call main / { found = 1 } END { exit !found }' "$1"
}

# 1. The real program, on a desktop whose tray shows its icon.
"$tray_host" >"$tmp/tray.out" 2>"$tmp/tray.err" &
tray_pid=$!
pids+=("$tray_pid")
check "the tray's watcher serves" wait_line "$tmp/tray.out" '^serving$'
"$app" >"$tmp/app.out" 2>"$tmp/app.err" &
app_pid=$!
pids+=("$app_pid")
check "main window shown" wait_state main '^mapped'
check "the tray takes the program's icon" wait_line "$tmp/tray.out" '^registered '
check "quick-search window created hidden" wait_state spotlight '^unmapped$'
check "the main page is drawn" eventually "page drawn in the main window" drawn main
import -window root "$shots/main.png"
check "the earlier version's settings moved to the config folder" \
  test "$(cat "$tmp/config/vorlisk/settings.json" 2>/dev/null)" = '{"excludes":["/srv/skip"]}'
check "and its log to the state folder, the old folder gone" \
  bash -c "grep -q \"an earlier version's line\" '$log' && ! test -e '$tmp/data/Belvane'"
check "the first start turns no launch at login on" test ! -e "$tmp/config/autostart/vorlisk.desktop"
xdotool key ctrl+alt+space
check "Ctrl+Alt+Space shows the quick search at (620, 172)" wait_state spotlight '^mapped 620 172 680 460$'
check "the quick-search page is drawn" eventually "page drawn in the quick-search window" drawn spotlight
import -window root "$shots/spotlight.png"
# Xvfb has no compositor: the window cannot be seen through, and nothing of it
# is white around its panel (its corners and its foot).
not_white_at() {  # not_white_at PNG X Y: the pixel there is of the panel's dark, not light
  local c; c=$(convert "$1" -crop "1x1+$2+$3" -format "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]" info: 2>/dev/null)
  local r g b; read -r r g b <<<"$c"
  [[ -n "$b" && $((r + g + b)) -lt 240 ]] || { echo "  light at $2,$3 of $1: $c" >&2; return 1; }
}
check "without a compositor the quick-search window shows no white frame" bash -c \
  "$(declare -f not_white_at); not_white_at '$tmp/spotlight.png' 2 2 && not_white_at '$tmp/spotlight.png' 677 2 && not_white_at '$tmp/spotlight.png' 2 457 && not_white_at '$tmp/spotlight.png' 340 457"
xdotool key ctrl+alt+space
check "Ctrl+Alt+Space again hides it" wait_state spotlight '^unmapped$'
check "the keys held until the server repeats them twice" "$xprobe" hold ctrl+alt+space 2
check "holding the keys toggles once" wait_state spotlight '^mapped'
xdotool key ctrl+alt+space
check "and the next press hides it" wait_state spotlight '^unmapped$'
"$xprobe" close main
check "closing the main window hides it" wait_state main '^unmapped$'
check "the program stays after the close" kill -0 "$app_pid"
"$app" --hidden >"$tmp/second.out" 2>&1 &
second=$!
pids+=("$second")
check "a second start hands over and ends" eventually "end of the second start" gone "$second"
wait "$second"
check "the second start ended with 0" test $? -eq 0
check "the running instance logs the second start" wait_line "$log" 'second launch deferred to us \(its args: \["--hidden"\]\); fronting window'
check "and fronts its main window" wait_state main '^mapped'
kill -TERM "$app_pid"
wait "$app_pid"
code=$?
check "SIGTERM quits with 0" test "$code" -eq 0
check "the exit marks the shutdown and saves the caches" wait_line "$log" 'exit: caches saved in [0-9]+ ms; goodbye'
check "no tray icon file is left behind" bash -c "! compgen -G '$tmp/run/vorlisk-icon-*' && ! compgen -G '$tmp/run/vorlisk/*.png'"
kill -TERM "$tray_pid"
wait "$tray_pid"

goodbyes() { grep -c 'exit: caches saved in [0-9]* ms; goodbye' "$log" 2>/dev/null; }
marks() { grep -c 'handshake: shutdown marked' "$log" 2>/dev/null; }

# 2. Without a tray nothing could bring a hidden window back: closing the main
# window quits, saving the caches once.
before_goodbyes=$(goodbyes)
"$app" >>"$tmp/app.out" 2>>"$tmp/app.err" &
app_pid=$!
pids+=("$app_pid")
check "with no tray: the main window shown" wait_state main '^mapped'
check "with no tray: its page drawn" eventually "page drawn in the main window" drawn main
"$xprobe" close main
check "with no tray: closing the main window ends the program" eventually "end of the program after the close" gone "$app_pid"
gone "$app_pid" || kill -9 "$app_pid"  # a program that stayed must not hold the run
wait "$app_pid"
code=$?
check "with no tray: the close quits with 0" test "$code" -eq 0
check "with no tray: the caches saved once" test "$(goodbyes)" -eq $((before_goodbyes + 1))

# 3. Ctrl+Q in the main window quits by the tray's way out.
before_goodbyes=$(goodbyes) before_marks=$(marks)
"$app" >>"$tmp/app.out" 2>>"$tmp/app.err" &
app_pid=$!
pids+=("$app_pid")
check "the main window shown again" wait_state main '^mapped'
check "its page drawn again" eventually "page drawn in the main window" drawn main
[[ "$("$xprobe" state main)" =~ ^mapped\ (-?[0-9]+)\ (-?[0-9]+)\ ([0-9]+)\ ([0-9]+)$ ]] &&
  xdotool mousemove $((BASH_REMATCH[1] + BASH_REMATCH[3] / 2)) $((BASH_REMATCH[2] + BASH_REMATCH[4] / 2))
xdotool key ctrl+q
check "Ctrl+Q ends the program" eventually "end of the program after Ctrl+Q" gone "$app_pid"
wait "$app_pid"
code=$?
check "Ctrl+Q quits with 0" test "$code" -eq 0
check "the quit marked the shutdown" test "$(marks)" -gt "$before_marks"
check "and saved the caches" test "$(goodbyes)" -gt "$before_goodbyes"

# 4. A page's call and reply, seen by the probe (the same role, printing them).
"$probe" >"$tmp/probe.out" 2>"$tmp/probe.err" &
probe_pid=$!
pids+=("$probe_pid")
check "the main page's call reached the dispatcher" wait_line "$tmp/probe.out" '^call main platform_info$'
check "its reply went back" wait_line "$tmp/probe.out" '^reply main platform_info ok$'
check "the page acted on the reply" eventually "call after the reply" acted_on_reply "$tmp/probe.out"
import -window root "$shots/probe.png"
kill -TERM "$probe_pid"
wait "$probe_pid"

# 5. Two first starts at once, in fresh folders each round: one hands over and
# ends with 0, the other lives on as the one instance and takes the hand-over
# once its windows exist.
race_errs=()
for round in 1 2 3; do
  d=$tmp/race$round
  mkdir -p "$d/data" "$d/config" "$d/cache" "$d/state" "$d/run"
  chmod 700 "$d/run"
  race_log=$d/state/vorlisk/updater.log
  race_env=(env XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache"
            XDG_STATE_HOME="$d/state" XDG_RUNTIME_DIR="$d/run")
  "${race_env[@]}" "$app" --hidden >"$d/a.out" 2>"$d/a.err" &
  a=$!
  "${race_env[@]}" "$app" --hidden >"$d/b.out" 2>"$d/b.err" &
  b=$!
  pids+=("$a" "$b")
  race_errs+=("$d/a.err" "$d/b.err")
  one_gone() { gone "$a" || gone "$b"; }
  eventually "end of one of the two starts" one_gone
  if gone "$a"; then loser=$a winner=$b; else loser=$b winner=$a; fi
  wait "$loser"
  check "race $round: one start hands over and ends with 0" test $? -eq 0
  check "race $round: the instance takes the hand-over once its windows exist" \
    wait_line "$race_log" 'second launch deferred to us \(its args: \["--hidden"\]\)'
  check "race $round: and lives on" kill -0 "$winner"
  kill -TERM "$winner" 2>/dev/null
  wait "$winner"
  check "race $round: the instance quits with 0" test $? -eq 0
done

check "no sanitizer report" ubsan_clean "$tmp/app.err" "$tmp/probe.err" "${race_errs[@]}"

if [ "$fail" -ne 0 ]; then
  cp "$tmp/app.err" "$tmp/probe.err" "$shots/" 2>/dev/null
  echo "--- program stderr"; tail -20 "$tmp/app.err"
  echo "--- probe output"; tail -20 "$tmp/probe.out"; tail -20 "$tmp/probe.err"
  echo "--- log"; cat "$log" 2>/dev/null
fi
echo "desktop: pass $pass fail $fail"
[ "$fail" -eq 0 ]
