#!/usr/bin/env bash
# The check of the page scripts (scripts/page-modules.mjs, run by
# scripts/check-layers.sh) on tiny folders of modules: a good folder passes,
# each fault fails with a message naming the file, the line and the cause, and
# the figures count names used across files and pairs that depend both ways.
# Then the page's own scripts pass.
#
#   page_modules_test.sh <source root>
set -uo pipefail
root=$1
check="$root/scripts/page-modules.mjs"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Writes a folder of modules: pairs of file name and text (printf %b escapes).
modules() {
  rm -rf "$dir/m" && mkdir "$dir/m"
  while [ $# -gt 0 ]; do printf '%b\n' "$2" >"$dir/m/$1"; shift 2; done
}

modules a.js "export let count = 0;\nexport function bump() { count++; }" \
  b.js "import { bump, count } from './a.js';\nfunction show(count) { count = 2; return count; }\nbump(); show(count);"
out=$(node "$check" "$dir/m" 2>&1) || fail "a good folder fails: $out"

# the message a folder must give | its modules
bad_case() {
  local message=$1
  shift
  modules "$@"
  out=$(node "$check" "$dir/m" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "'$message': status $status"
  [[ "$out" == *"$message"* ]] || fail "'$message': output '$out'"
}
bad_case "a.js:1: imports run in a cycle: a.js, b.js" \
  a.js "import { b } from './b.js';\nexport const a = 1;" b.js "import { a } from './a.js';\nexport const b = a;"
bad_case "a.js:1: imports run in a cycle: a.js, b.js, c.js" \
  a.js "import { c } from './c.js';\nexport const a = 1;" b.js "import { a } from './a.js';\nexport const b = a;" \
  c.js "import { b } from './b.js';\nexport const c = b;"
bad_case "b.js:2: helper of a.js is used without an import" \
  a.js "export function helper() {}" b.js "// uses it\nhelper();"
bad_case "b.js:1: a.js does not export hidden" a.js "function hidden() {}" b.js "import { hidden } from './a.js';\nhidden();"
bad_case "b.js:1: imports from ./gone.js, which is no page script beside it" b.js "import { x } from './gone.js';\nx();"
bad_case "b.js:2: count is imported and cannot be assigned here" \
  a.js "export let count = 0;" b.js "import { count } from './a.js';\ncount += 1;"
bad_case "b.js:1: count is also declared by a.js" a.js "let count = 0;" b.js "let count = 1;"
bad_case "b.js:1: import names only as they are exported" a.js "export const x = 1;" b.js "import { x as y } from './a.js';\ny;"
bad_case "a.js:2: export only a declaration" a.js "const x = 1;\nexport { x };"
bad_case "a.js:1: does not parse as a module" a.js "function ("

# The figures of a folder of scripts that share one scope: two names of a.js
# and one of b.js are used by the other file; a.js and b.js depend both ways,
# c.js only on a.js.
modules a.js "let total = 0;\nfunction add(n) { total += n; show(); }" b.js "function show() { return total; }\nadd(1);" \
  c.js "function twice() { add(2); add(2); }"
out=$(node "$check" --figures "$dir/m" 2>&1)
want=$'top-level names: 4\nnames used from other files without an import: 3\npairs of files that depend on each other both ways: 1'
[ "$out" = "$want" ] || fail "figures: '$out'"

out=$(node "$check" "$root/ui/main" 2>&1) || fail "the page's own scripts: $out"

[ "$failures" -eq 0 ] && echo "page modules: all cases pass"
exit $((failures > 0))
