#!/usr/bin/env bash
# Installs the Debian packages of scripts/debian-packages.txt that are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed '/^\s*$/d')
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
# The browser tests' packages, exactly as the lock file pins them (no browser is
# downloaded: the tests drive Debian's chromium).
if [ ! -d "$here/../tests/pages/node_modules/playwright-core" ] || \
   [ "$here/../tests/pages/package-lock.json" -nt "$here/../tests/pages/node_modules/.package-lock.json" ]; then
  (cd "$here/../tests/pages" && npm ci --no-audit --no-fund --loglevel=error)
fi
