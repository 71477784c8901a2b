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

err=$("$tool" "$dir/nowhere.html" "$dir/out.html" 2>&1)
[[ "$err" == *"missing file $dir/nowhere.html"* ]] || fail "missing page: '$err'"

[ "$failures" -eq 0 ] && echo "inline page: all cases pass"
exit $((failures > 0))
