#!/bin/sh
# Runs shellcheck on every shell script of the repository and fails on any
# finding (of any severity). The scripts are the tracked *.sh files, every
# tracked file whose first line names a POSIX shell or bash, and a few known
# ones without the extension. Each file is checked in the dialect of its
# shebang line; the OpenWrt init script runs under /bin/sh through
# /etc/rc.common and is checked as sh.
#
#   scripts/shellcheck.sh           check the whole repository
#   scripts/shellcheck.sh FILE...   check only these files
set -eu
cd "$(dirname "$0")/.."

if ! command -v shellcheck >/dev/null 2>&1; then
  echo "shellcheck.sh: shellcheck is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi

# Scripts left out of the check, one per line, each with the finding that
# keeps it out. Empty: every script passes.
EXCLUDE=""

list_scripts() {
  printf '%s\n' lab/lab.sh .ci/run openwrt/files/ketctl.init
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files '*.sh'
    git ls-files | while IFS= read -r f; do
      [ -f "$f" ] || continue
      case $(head -n 1 "$f" 2>/dev/null || true) in
        '#!'*/sh|'#!'*/sh' '*|'#!'*/bash|'#!'*/bash' '*|'#!'*'env sh'|'#!'*'env bash') echo "$f" ;;
      esac
    done
  else
    # An unpacked source tree without git: the same by file name.
    find . -path ./.git -prune -o -path './build*' -prune -o -type f -name '*.sh' -print | sed 's|^\./||'
  fi
}

if [ "$#" -gt 0 ]; then
  files=$(printf '%s\n' "$@")
else
  files=$(list_scripts | sort -u)
fi

status=0
checked=0
for f in $files; do
  [ -f "$f" ] || continue
  if [ -n "$EXCLUDE" ] && printf '%s\n' "$EXCLUDE" | grep -qxF "$f"; then
    echo "shellcheck.sh: skipping $f (excluded, see EXCLUDE)"
    continue
  fi
  case $f in
    *.init) dialect="sh" ;;  # "#!/bin/sh /etc/rc.common"
    *) dialect="" ;;
  esac
  checked=$((checked + 1))
  if [ -n "$dialect" ]; then
    shellcheck --severity=style --external-sources -s "$dialect" "$f" || status=1
  else
    shellcheck --severity=style --external-sources "$f" || status=1
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "shellcheck.sh: no shell scripts found" >&2
  exit 1
fi
[ "$status" -eq 0 ] && echo "shellcheck.sh: $checked scripts, no findings"
exit "$status"
