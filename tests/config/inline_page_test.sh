#!/usr/bin/env bash
# The page assembler (vorlisk_inline_page) on tiny pages in a temporary folder:
# parts replace their include lines byte for byte, and every bad page fails with
# a message naming the page, the line and the cause, leaving the output alone.
set -uo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A part without a final line break gets one; a line that merely mentions an
# include, or indents it, is copied; the page's own missing final break stays.
printf 'a();\n' >"$dir/one.js"
printf 'b();' >"$dir/two.css"
: >"$dir/empty.js"
printf '<script>\n<!-- include one.js -->\n<!-- include two.css -->\n<!-- include empty.js -->\n // <!-- include one.js -->\n  <!-- include one.js -->\n</script>' >"$dir/page.html"
if "$tool" "$dir/page.html" "$dir/out.html"; then
  want=$(printf '<script>\na();\nb();\n // <!-- include one.js -->\n  <!-- include one.js -->\n</script>' | od -c)
  [ "$(od -c <"$dir/out.html")" = "$want" ] || fail "assembled page differs: $(cat "$dir/out.html")"
else
  fail "a good page was refused"
fi

# bad page | the message it must give
cases=(
  "<!-- include absent.js -->|page.html:2: missing file $dir/absent.js"
  "<!-- include ../one.js -->|page.html:2: include names no plain file: ../one.js"
  "<!-- include sub/one.js -->|page.html:2: include names no plain file: sub/one.js"
  "<!-- include .hidden -->|page.html:2: include names no plain file: .hidden"
  "<!-- include one.js-->|page.html:2: malformed include line"
  "<!-- include  -->|page.html:2: include names no plain file"
)
for c in "${cases[@]}"; do
  line=${c%%|*} message=${c#*|}
  printf 'keep\n' >"$dir/out.html"
  printf '<p>\n%s\n' "$line" >"$dir/page.html"
  err=$("$tool" "$dir/page.html" "$dir/out.html" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "'$line': status $status"
  [[ "$err" == *"$message"* ]] || fail "'$line': message '$err'"
  [ "$(cat "$dir/out.html")" = keep ] || fail "'$line': output replaced"
done

# Modules: each once, after the modules it imports, in the order of the import
# statements, which are left out; the page's own lines stay around them.
mkdir "$dir/m"
printf "export const a = 1;\n" >"$dir/m/a.js"
printf "import { a } from './a.js';\nexport const b = a + 1;\n" >"$dir/m/b.js"
printf "// main\nimport { b } from './b.js';\nimport {\n  a,\n} from \"./a.js\";\nconsole.log(a, b);" >"$dir/m/main.js"
printf '<script type="module">\n<!-- modules main.js -->\n</script>\n' >"$dir/m/page.html"
if "$tool" "$dir/m/page.html" "$dir/m/out.html"; then
  want=$(printf '<script type="module">\nexport const a = 1;\n\nexport const b = a + 1;\n\n// main\nconsole.log(a, b);\n</script>\n' | od -c)
  [ "$(od -c <"$dir/m/out.html")" = "$want" ] || fail "assembled modules differ: $(cat "$dir/m/out.html")"
else
  fail "a good page of modules was refused"
fi

# A bad page of modules: the message it must give, then its modules as pairs
# of file name and text; the page takes in start.js.
module_case() {
  local message=$1
  shift
  rm -rf "$dir/c" && mkdir "$dir/c"
  while [ $# -gt 0 ]; do printf '%b\n' "$2" >"$dir/c/$1"; shift 2; done
  printf '<p>\n<!-- modules start.js -->\n' >"$dir/c/page.html"
  printf 'keep\n' >"$dir/c/out.html"
  err=$("$tool" "$dir/c/page.html" "$dir/c/out.html" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "'$message': status $status"
  [[ "$err" == *"page.html:2: $message"* ]] || fail "'$message': message '$err'"
  [ "$(cat "$dir/c/out.html")" = keep ] || fail "'$message': output replaced"
}
module_case "two.js:1: modules import each other in a cycle: start.js -> two.js -> start.js" \
  start.js "import { x } from './two.js';" two.js "import { y } from './start.js';"
module_case "start.js:1: modules import each other in a cycle: start.js -> start.js" \
  start.js "import { x } from './start.js';"
module_case "start.js:1: missing file $dir/c/absent.js" start.js "import { x } from './absent.js';"
module_case "start.js:1: module names no plain file: sub/a.js" start.js "import { x } from './sub/a.js';"
module_case "start.js:1: import names no module beside the page: ../a.js" start.js "import { x } from '../a.js';"
module_case "start.js:1: import names no module beside the page: lib" start.js "import { x } from 'lib';"
module_case "start.js:1: import statement without an end" start.js "import {\n  x,"
module_case "missing file $dir/c/start.js" page.js ""

err=$("$tool" "$dir/nowhere.html" "$dir/out.html" 2>&1)
[[ "$err" == *"missing file $dir/nowhere.html"* ]] || fail "missing page: '$err'"

[ "$failures" -eq 0 ] && echo "inline page: all cases pass"
exit $((failures > 0))
