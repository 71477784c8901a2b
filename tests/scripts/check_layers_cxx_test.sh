#!/usr/bin/env bash
# The C++ part of scripts/check-layers.sh on a small source tree
# (fixtures/layers_cxx): the tree as it is passes; each case adds one include
# or link against the layers, in a copy of its own, and must fail with its line.
# The last line reads "check-layers cxx: pass N fail M".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checker=$here/../../scripts/check-layers.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pass=0
fail=0

# case_fails NAME EXPECTED-LINE FILE TEXT [FILE TEXT]...: each FILE (from src/)
# gets its TEXT appended.
case_fails() {
  local name=$1 expected=$2 tree=$tmp/$1
  shift 2
  cp -r "$here/fixtures/layers_cxx" "$tree"
  while (($# >= 2)); do
    mkdir -p "$(dirname "$tree/src/$1")"
    printf '%s\n' "$2" >> "$tree/src/$1"
    shift 2
  done
  local out rc
  out=$(bash "$checker" "$tree" 2>&1)
  rc=$?
  if [[ $rc -eq 1 ]] && grep -qxF "$expected" <<<"$out"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: exit $rc, wanted the line '$expected' in:"
    sed 's/^/  /' <<<"$out"
  fi
}

if out=$(bash "$checker" "$here/fixtures/layers_cxx" 2>&1); then
  pass=$((pass + 1))
else
  fail=$((fail + 1))
  echo "FAIL the fixture tree itself:"
  sed 's/^/  /' <<<"$out"
fi

case_fails quoted "index/scan.cpp:1: index -> query (query/query.h, above)" index/scan.cpp '#include "query/query.h"'
case_fails angle "index/scan.cpp:1: index -> query (query/query.h, above)" index/scan.cpp '#include <query/query.h>'
case_fails relative "index/scan.cpp:1: index -> query (query/query.h, above)" index/scan.cpp '#include "../query/query.h"'
case_fails relative_deeper "platform/linux/up.cpp:2: platform -> index (index/roots.h, above)" platform/linux/up.cpp \
  "$(printf '#include "files.h"\n#include "../../index/roots.h"')"
case_fails peer_angle "query/q.cpp:1: query -> views (views/dir_listing.h, above)" query/q.cpp '#include <views/dir_listing.h>'
case_fails area_link "index/CMakeLists.txt:4: index -> query (vorlisk_query, above)" index/CMakeLists.txt \
  'vorlisk_area(index DEPS vorlisk_query)'
case_fails link_across_lines "platform/CMakeLists.txt:2: platform -> index (vorlisk_index, above)" \
  platform/CMakeLists.txt "$(printf 'vorlisk_area(platform EXCLUDE "^/(a|b)$"\n  PUBLIC_DEPS vorlisk_common # (a note)\n  DEPS vorlisk_index)')"
case_fails target_link "index/CMakeLists.txt:5: index -> views (vorlisk_views, above)" index/CMakeLists.txt \
  "$(printf 'add_executable(index-tool tool.cpp)\ntarget_link_libraries(index-tool PRIVATE vorlisk_common vorlisk_views)')"
# A target of an area folder counts as the area, whatever its name.
case_fails link_to_a_folder_target "index/CMakeLists.txt:4: index -> query (query-extra, above)" \
  query/CMakeLists.txt 'add_library(query-extra STATIC extra.cpp)' \
  index/CMakeLists.txt 'target_link_libraries(vorlisk_index PRIVATE query-extra)'
# The system's clocks and pauses belong to the platform layer (whose own use
# the fixture tree shows passes).
case_fails clock_read "index/scan.cpp:1: the system clock outside the platform layer (platform/clock.h)" \
  index/scan.cpp 'auto started = std::chrono::steady_clock::now();'
case_fails thread_pause "query/wait.cpp:1: the system clock outside the platform layer (platform/clock.h)" \
  query/wait.cpp 'void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }'
case_fails clock_copy "views/clock.h:1: clock (platform/clock.h)" views/clock.h 'class Clock {};'

echo "check-layers cxx: pass $pass fail $fail"
[[ $fail -eq 0 ]]
