# shellcheck shell=sh
# The checks of the OpenWrt test scripts, sourced by them: each failed
# check is reported and counted in $failures, which the script reads at its
# end to set its exit status.
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect NAME WANT GOT
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf '  want: %s\n  got:  %s\n' "$2" "$3" >&2
  fi
}
