#!/usr/bin/env bash
# Sets up the machine, builds Vorlisk optimised and runs it.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) it starts the desktop
# application. Without one it says so, shows the command that starts the desktop
# application under a virtual display, and runs the main console job: a
# benchmark that scans a folder (default /usr), prints its statistics and
# largest files, and times a name search (default "libc") against the new index.
#
# Usage: scripts/run.sh [folder or drive letter] [query words...]
#        (the arguments are the console benchmark's; the desktop takes none)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVORLISK_TESTS=OFF
app=build/release/src/main/vorlisk
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "starting the desktop application (close its window to hide it; quit from the tray or with Ctrl+C)"
  exec "$app"
fi
echo "no display: the desktop application needs one. To start it under a virtual display:"
echo "  xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session $app"
echo "running the console benchmark instead:"
target=${1:-/usr}
shift || true
if [ $# -eq 0 ]; then set -- libc; fi
"$app" --bench "$target" "$@"
