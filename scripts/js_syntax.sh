#!/bin/sh
# Checks the syntax of the LuCI app's JavaScript (views, the Overview card,
# the shared status module) with node --check. LuCI loads each file as the
# body of a function, which node's CommonJS wrapper matches (a file may end
# in `return view.extend(...)`).
#
#   scripts/js_syntax.sh           every .js file under openwrt/
#   scripts/js_syntax.sh FILE...   only these
set -eu
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null 2>&1; then
  echo "js_syntax.sh: node is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi
if [ "$#" -gt 0 ]; then
  files=$(printf '%s\n' "$@")
else
  files=$(find openwrt -name '*.js' -type f | sort)
fi
status=0
checked=0
for f in $files; do
  checked=$((checked + 1))
  node --check "$f" || status=1
done
if [ "$checked" -eq 0 ]; then
  echo "js_syntax.sh: no JavaScript files found" >&2
  exit 1
fi
[ "$status" -eq 0 ] && echo "js_syntax.sh: $checked files, no syntax errors"
exit "$status"
