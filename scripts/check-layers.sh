#!/usr/bin/env bash
# Checks the include graph of src/ against the layers of the program: a file may
# include headers of its own area and of areas below it, never of an area above
# it nor of a peer on its own layer (a piece two peers share belongs below both).
# A commands/ folder is its area's commands (above app; the shell's own commands
# are the shell's); service/server is the helper's server, above the scanners
# and the journal reader it serves with.
#
#   scripts/check-layers.sh [--graph] [source root]
#
# Prints each offending include as "file:line: unit -> unit (header, above|peer)"
# and exits 1 when there is one; --graph prints "unit: included units" too.
#
# The pieces several areas share have one home each, low enough for all of
# their users: a declaration of one elsewhere (a copy, or the piece left in an
# area its users reach into sideways) fails too, as "file:line: piece (home)".
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

graph=0
if [[ "${1:-}" == "--graph" ]]; then
  graph=1
  shift
fi
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
src="$root/src"
[[ -d "$src" ]] || { echo "check-layers: no folder $src" >&2; exit 2; }

# Lowest first; units on one line are peers.
layers="common
text
codec json platform
index
mft walk ext4
service
scan
query
monitor
service_server
views settings
extract
content
config
app
commands
shell
main
test_host"

# piece name|home header (below src/)|extended regular expression of its declaration
homes="clock|common/clock.h|(using NowMsFn|int64_t system_now_ms\(|constexpr int64_t MS_PER_DAY)
roots|index/roots.h|bool (roots_equal|is_within_root)\(
crumbs|views/dir_listing.h|(struct Crumb\b|void write_crumbs_field\()
listing space|views/listing_space.h|listing_space\(const Platform&"

cd "$src"
misplaced=0
while IFS='|' read -r piece home pattern; do
  if ! grep -qE "$pattern" "$home" 2>/dev/null; then
    echo "$home: $piece is not declared in its home"
    misplaced=$((misplaced + 1))
  fi
  while IFS= read -r hit; do
    echo "${hit%%:*}:$(cut -d: -f2 <<<"$hit"): $piece ($home)"
    misplaced=$((misplaced + 1))
  done < <(grep -rnE "$pattern" . --include='*.h' | sed -E 's|^\./||' | grep -v "^$home:" || true)
done <<<"$homes"

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' . --include='*.h' --include='*.cpp' |
  sed -E 's|^\./||' | LC_ALL=C sort |
  awk -v layers="$layers" -v graph="$graph" -v areas="$(ls -d */ | tr -d /)" '
    function unit(path,   n, p) {
      n = split(path, p, "/")
      if (n > 2 && p[2] == "commands") return p[1] "_commands"
      if (n > 2 && p[1] == "service" && p[2] == "server") return "service_server"
      return p[1]
    }
    function rank_of(u) {
      if (u == "shell_commands") u = "shell"
      else if (u ~ /_commands$/) u = "commands"
      if (!(u in rank)) { missing[u] = 1; return -1 }
      return rank[u]
    }
    BEGIN {
      split(areas, found, "\n"); for (i in found) is_area[found[i]] = 1
      n = split(layers, rows, "\n")
      for (i = 1; i <= n; i++) { m = split(rows[i], names, " "); for (j = 1; j <= m; j++) rank[names[j]] = i }
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      header = rest; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
      top = header; sub(/\/.*/, "", top)
      if (!(top in is_area)) next   # generated headers
      from = unit(file); to = unit(header)
      if (from == to || from == to "_commands") next
      edges[from, to] = 1; units[from] = 1
      fr = rank_of(from); tr = rank_of(to)
      if (fr < 0 || tr < 0) next
      if (tr >= fr) {
        printf "%s:%s: %s -> %s (%s, %s)\n", file, line, from, to, header, (tr == fr ? "peer" : "above")
        bad++
      }
    }
    END {
      if (graph) {
        for (u in units) list[++count] = u
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
        for (i = 1; i <= count; i++) {
          out = ""
          for (k in edges) { split(k, pair, SUBSEP); if (pair[1] == list[i]) out = out " " pair[2] }
          cmd = "echo \"" out "\" | tr \" \" \"\\n\" | LC_ALL=C sort | tr \"\\n\" \" \""
          cmd | getline sorted; close(cmd)
          gsub(/^ +| +$/, "", sorted)
          printf "%s: %s\n", list[i], sorted
        }
      }
      for (u in missing) { printf "check-layers: unit %s has no layer\n", u > "/dev/stderr"; bad++ }
      if (bad) { printf "check-layers: %d include(s) against the layers\n", bad > "/dev/stderr"; exit 1 }
    }' || exit 1
if (( misplaced )); then
  echo "check-layers: $misplaced shared piece(s) away from their home" >&2
  exit 1
fi

# ---- The page scripts ----
# Each script of a page folder is an ES module that imports what it uses of
# another, and no two import each other, however far round:
# scripts/page-modules.mjs prints each top-level name used across files without
# an import, each bad import or export, each assignment to an imported name and
# each cycle of imports.
check_page_modules() {
  local folder=$1
  [[ -d "$folder" ]] || return 0
  if ! command -v node >/dev/null 2>&1; then
    echo "check-layers: node is needed to check the page scripts (scripts/setup.sh test)" >&2
    return 1
  fi
  node "$scripts/page-modules.mjs" "$folder"
}
check_page_modules "$root/ui/main" || exit 1
