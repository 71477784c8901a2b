#!/usr/bin/env bash
# Checks the include graph of src/ and the link edges its CMake files declare
# against the layers of the program: a file may include headers of its own area
# and of areas below it, never of an area above it nor of a peer on its own
# layer (a piece two peers share belongs below both), in any include form
# ("area/x.h", <area/x.h>, a path relative to the file); a library or program
# may link those of its own area and of areas below it only.
# A commands/ folder is its area's commands (above app; the shell's own commands
# are the shell's); service/server is the helper's server, above the protocol
# and client that the scans use.
#
#   scripts/check-layers.sh [--graph] [source root]
#
# Prints each offending include as "file:line: unit -> unit (header, above|peer)"
# and each offending link as "CMakeLists.txt:line: unit -> unit (target, ...)",
# and exits 1 when there is one; --graph prints "unit: included or linked
# units" too.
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
walk
mft ext4 btrfs
service
service_server
scan
query
monitor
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
homes="clock|platform/clock.h|(class Clock \{|Clock> real_clock\(|class Stopwatch \{)
day length|common/clock.h|constexpr int64_t MS_PER_DAY
roots|index/roots.h|bool (roots_equal|is_within_root)\(
crumbs|views/dir_listing.h|(struct Crumb\b|void write_crumbs_field\()
listing space|views/listing_space.h|listing_space\(const VolumeAccess&"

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

# Only the platform layer reads the system's clocks and pauses a thread; every
# other file goes through its Clock (platform/clock.h).
while IFS= read -r hit; do
  echo "${hit%%:*}:$(cut -d: -f2 <<<"$hit"): the system clock outside the platform layer (platform/clock.h)"
  misplaced=$((misplaced + 1))
done < <(grep -rnE '_clock::now\(|this_thread::sleep_(for|until)\(|\b(usleep|nanosleep|clock_gettime|gettimeofday)\(|\bstd::time\(' . \
           --include='*.h' --include='*.cpp' | sed -E 's|^\./||' | grep -v '^platform/' || true)

# Every include of a header below src/, as "file:line:header" with the header's
# path from src/: "area/x.h", <area/x.h> and a path relative to the including
# file ("../area/x.h", "linux/x.h"), which the compiler resolves from the
# file's own folder first.
cxx_include_edges() {
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' . --include='*.h' --include='*.cpp' |
    sed -E 's|^\./||' |
    awk '
      function normal(path,   n, p, out, k, i) {
        n = split(path, p, "/"); k = 0
        for (i = 1; i <= n; i++) {
          if (p[i] == "." || p[i] == "") continue
          if (p[i] == "..") { if (k > 0) k--; else return ""; continue }
          out[++k] = p[i]
        }
        path = ""
        for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
        return path
      }
      function exists(path,   line) {
        if ((getline line < path) >= 0) { close(path); return 1 }
        return 0
      }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        quoted = rest ~ /include[[:space:]]*"/
        header = rest; sub(/^[^<"]*[<"]/, "", header); sub(/[>"].*/, "", header)
        folder = file; if (!sub(/\/[^\/]*$/, "", folder)) folder = "."
        if (quoted) {
          beside = normal(folder "/" header)
          if (beside != "" && exists(beside)) { print file ":" line ":" beside; next }
        }
        header = normal(header)
        if (header != "") print file ":" line ":" header
      }'
}

# Every link edge between the libraries and programs of src/ that its CMake
# files declare, as "file:line:target:dependency" (names as CMake writes them;
# keywords and imported targets left out):
# vorlisk_area's PUBLIC_DEPS and DEPS (its commands library: COMMAND_DEPS) and
# target_link_libraries. A target is its area's library, its commands library,
# or any other target of an area's folder, which counts as the area.
cmake_link_edges() {
  find . -name CMakeLists.txt | sed -E 's|^\./||' | LC_ALL=C sort | xargs awk '
    # One call at a time, from its name to its closing parenthesis, outside
    # quotes and comments.
    FNR == 1 { depth = 0 }
    {
      text = $0; clean = ""; in_quote = 0
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\"" && substr(text, i - 1, 1) != "\\") in_quote = !in_quote
        else if (!in_quote && c == "#") break
        else if (!in_quote && c == "(") depth++
        else if (!in_quote && c == ")") depth--
        clean = clean (in_quote || c == "\"" ? " " : c)
      }
      if (call == "" && clean ~ /^[[:space:]]*[A-Za-z_]+[[:space:]]*\(/) { call = clean; call_file = FILENAME; call_line = FNR }
      else if (call != "") call = call " " clean
      if (call != "" && depth <= 0) { take(call, call_file, call_line); call = ""; depth = 0 }
    }
    function take(call, file, line,   name, n, w, i, from, folder) {
      name = call; sub(/^[[:space:]]*/, "", name); sub(/[[:space:]]*\(.*/, "", name)
      gsub(/[()]/, " ", call)
      n = split(call, w, /[[:space:]]+/)
      if (w[1] == "") { for (i = 1; i < n; i++) w[i] = w[i + 1]; n-- }
      if (name != "vorlisk_area" && name != "target_link_libraries") return
      from = name == "vorlisk_area" ? "vorlisk_" w[2] : w[2]
      for (i = 3; i <= n; i++) {
        if (name == "vorlisk_area" && w[i] == "COMMAND_DEPS") from = "vorlisk_" w[2] "_commands"
        else if (w[i] ~ /^[A-Za-z0-9_-]+$/ && w[i] !~ /^[A-Z_]+$/) print file ":" line ":" from ":" w[i]
      }
    }'
}

# The folder of each target, as "target:folder".
cmake_target_folders() {
  find . -name CMakeLists.txt | sed -E 's|^\./||' | LC_ALL=C sort | xargs awk '
    {
      if (match($0, /(vorlisk_area|vorlisk_library|add_library|add_executable)\([A-Za-z0-9_-]+/)) {
        call = substr($0, RSTART, RLENGTH); name = call; sub(/\(.*/, "", name); target = call; sub(/.*\(/, "", target)
        folder = FILENAME; sub(/\/?CMakeLists\.txt$/, "", folder)
        if (name == "vorlisk_area" || name == "vorlisk_library") {
          print "vorlisk_" target ":" folder
          print "vorlisk_" target "_commands:" folder "/commands"
        } else {
          print target ":" folder
        }
      }
    }'
}

{
  cxx_include_edges | LC_ALL=C sort | sed -E 's/^/include:/'
  cmake_target_folders | sed -E 's/^/target:/'
  cmake_link_edges | sed -E 's/^/link:/'
} |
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
      FS = ":"
      split(areas, found, "\n"); for (i in found) is_area[found[i]] = 1
      n = split(layers, rows, "\n")
      for (i = 1; i <= n; i++) { m = split(rows[i], names, " "); for (j = 1; j <= m; j++) rank[names[j]] = i }
    }
    # A dependency on a target of an area folder, or on an area library that
    # CMake has not met yet.
    function target_unit(t,   area) {
      if (t in folder_of) return unit(folder_of[t] "/x")
      if (t !~ /^vorlisk_/) return ""
      area = substr(t, 9)
      if (area ~ /_commands$/) { sub(/_commands$/, "", area); return (area in is_area) ? area "_commands" : "" }
      return (area in is_area) ? area : ""
    }
    function check(file, line, from, to, what) {
      if (from == to || from == to "_commands") return
      edges[from, to] = 1; units[from] = 1
      fr = rank_of(from); tr = rank_of(to)
      if (fr < 0 || tr < 0) return
      if (tr >= fr) {
        printf "%s:%s: %s -> %s (%s, %s)\n", file, line, from, to, what, (tr == fr ? "peer" : "above")
        bad++
      }
    }
    $1 == "target" { t = substr($0, 8); f = t; sub(/:.*/, "", t); sub(/^[^:]*:/, "", f); folder_of[t] = f; next }
    $1 == "include" {
      record = substr($0, 9)
      file = record; sub(/:.*/, "", file)
      rest = substr(record, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      header = substr(rest, length(line) + 2)
      top = header; sub(/\/.*/, "", top)
      if (!(top in is_area)) next   # generated and system headers
      check(file, line, unit(file), unit(header), header)
      next
    }
    $1 == "link" { links[++link_count] = substr($0, 6) }
    END {
      # The links last: every target folder is known by then.
      for (k = 1; k <= link_count; k++) {
        split(links[k], part, ":")
        from = target_unit(part[3]); to = target_unit(part[4])
        if (from != "" && to != "") check(part[1], part[2], from, to, part[4])
      }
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
      if (bad) { printf "check-layers: %d include(s) or link(s) against the layers\n", bad > "/dev/stderr"; exit 1 }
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
