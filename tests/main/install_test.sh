#!/usr/bin/env bash
# `cmake --install` of a build, staged in a temporary folder (DESTDIR) so the
# machine is left as it was: the command in bin/ is a link to the program, which
# has its desktop module and PDF text helper beside it; the menu entry passes
# desktop-file-validate and names the command by its absolute path and the icon; the installed
# command runs. Skips (77) without desktop-file-validate.
#
# Usage: tests/main/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v desktop-file-validate >/dev/null; then
  echo "SKIP: desktop-file-validate (desktop-file-utils) is missing"
  exit 77
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok - $name"; else echo "not ok - $name"; fail=1; fi
}

DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$stage/install.log" 2>&1 || {
  cat "$stage/install.log"; echo "not ok - cmake --install"; exit 1; }
prefix=$stage/usr/local
entry=$prefix/share/applications/vorlisk.desktop
check "the command is a link" test -L "$prefix/bin/vorlisk"
program=$(readlink -f "$prefix/bin/vorlisk")
check "to the installed program" test -x "$program" -a "$(basename "$program")" = vorlisk
check "which is inside the prefix" test "${program#"$prefix"/}" != "$program"
check "with its desktop module beside it" test -f "$(dirname "$program")/vorlisk-desktop.so"
check "and its PDF text helper" test -x "$(dirname "$program")/vorlisk-pdf-text"
check "and its HTTP module" test -f "$(dirname "$program")/vorlisk-http.so"
check "and its ext4 reader" test -x "$(dirname "$program")/vorlisk-ext4-read"
check "the link is relative, so the prefix can move" test "${program#"$stage"}" != "$program" -a \
  "$(readlink "$prefix/bin/vorlisk" | cut -c1)" != /
check "the menu entry is valid" desktop-file-validate "$entry"
# By its absolute path: the menu does not search PATH for a prefix such as /opt/vorlisk.
check "it starts the installed command by its path" grep -qx 'Exec=/usr/local/bin/vorlisk' "$entry"
check "with the installed icon" bash -c "grep -qx 'Icon=vorlisk' '$entry' && test -s '$prefix/share/icons/hicolor/scalable/apps/vorlisk.svg'"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 "$prefix/bin/vorlisk" --version)
check "the installed command runs" grep -qE '^vorlisk [0-9]+\.[0-9]+\.[0-9]+$' <<<"$version"
if [ "$fail" -ne 0 ]; then cat "$stage/install.log"; fi
exit "$fail"
