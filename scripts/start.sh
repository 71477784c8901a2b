#!/usr/bin/env bash
# start.sh [folder or drive letter] [query words...]: runs the built release
# program as scripts/run.sh does, without setting up or building. With a display
# (DISPLAY or WAYLAND_DISPLAY set) it starts the desktop application; without one
# it says so, shows the command that starts it under a virtual display, and runs
# the main console job: `vorlisk --bench` of the folder (default /usr) with a
# timed name search (default "libc").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
app=build/release/src/main/vorlisk
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "starting the desktop application (closing its window hides it; Quit in the window, Ctrl+Q or the tray's Quit ends it)"
  exec "$app"
fi
echo "no display: the desktop application needs one. To start it under a virtual display:"
echo "  xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session $app"
echo "running the console benchmark instead:"
target=${1:-/usr}
shift || true
if [ $# -eq 0 ]; then set -- libc; fi
exec "$app" --bench "$target" "$@"
