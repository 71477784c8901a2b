#!/usr/bin/env bash
# Sets up the machine with what running Vorlisk needs (scripts/setup.sh run),
# builds the program optimised (build/release, without the benchmarks) and runs it.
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
scripts/setup.sh run
scripts/build-release.sh program
exec scripts/start.sh "$@"
