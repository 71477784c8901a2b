#!/usr/bin/env bash
# setup.sh run|test: installs the Debian packages that are missing, with apt-get.
#   run   what building and running the program needs (scripts/debian-packages-run.txt)
#   test  that and what the tests, fuzz targets and benchmarks need
#         (scripts/debian-packages-test.txt), then the browser tests' node packages
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
what=${1:-}
case "$what" in
  run) lists=("$here/debian-packages-run.txt") ;;
  test) lists=("$here/debian-packages-run.txt" "$here/debian-packages-test.txt") ;;
  *) echo "usage: scripts/setup.sh run|test" >&2; exit 2 ;;
esac
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  # A Node.js that brings its own npm needs no Debian npm (the two conflict).
  if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$what" = test ] || exit 0
# The browser tests' packages, exactly as the lock file pins them (no browser is
# downloaded: the tests drive Debian's chromium).
if [ ! -d "$here/../tests/pages/node_modules/playwright-core" ] || \
   [ "$here/../tests/pages/package-lock.json" -nt "$here/../tests/pages/node_modules/.package-lock.json" ]; then
  (cd "$here/../tests/pages" && npm ci --no-audit --no-fund --loglevel=error)
fi
