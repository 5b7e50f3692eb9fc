#!/bin/sh
# A test that lacks root skips in a partial run and fails in the full run
# (KETCTL_REQUIRE_ALL=1, set by scripts/test.sh): run one root-only test of
# the runner as the unprivileged user nobody, both ways.
# Usage: require_all_test.sh RUNNER_TEST_BINARY
set -u
bin=$1
filter=--gtest_filter=RunnerTunTest.SignalStopsTheRunInOrder
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" "$filter" >/dev/null 2>&1; }

if [ "$(id -u)" != 0 ]; then
  echo "needs root to run a test as another user" >&2
  exit 1
fi
fail=0
if ! KETCTL_REQUIRE_ALL=0 as_nobody; then
  echo "FAIL: without KETCTL_REQUIRE_ALL the root-only test should skip and pass" >&2
  fail=1
fi
if KETCTL_REQUIRE_ALL=1 as_nobody; then
  echo "FAIL: with KETCTL_REQUIRE_ALL=1 the root-only test passed without root" >&2
  fail=1
fi
[ "$fail" = 0 ] && echo "ok: a skip for want of root fails the full run"
exit "$fail"
