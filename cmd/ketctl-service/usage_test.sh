#!/bin/sh
# ketctl-service's command line: anything but its seven subcommands is a
# usage line on standard error and exit status 2.
#   usage_test.sh PROGRAM
set -u
prog=$1
fail=0
for args in "" "help" "run extra" "stop now" "guard-off now" "guard-on now" "wan-changed wan more" "--help" "-x"; do
	# shellcheck disable=SC2086 # one word per argument
	err=$("$prog" $args 2>&1 >/dev/null)
	rc=$?
	if [ "$rc" -ne 2 ] || [ "$err" != "usage: ketctl-service run|stop|dns-off|guard-on|guard-off|wan-changed IFACE|migrate" ]; then
		echo "FAIL: ketctl-service $args: exit $rc, stderr: $err"
		fail=1
	fi
done
[ "$fail" -eq 0 ] && echo PASS
exit "$fail"
