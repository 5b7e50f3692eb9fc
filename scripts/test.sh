#!/bin/sh
# Installs what the tests need, builds ketctl with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors) and runs every test:
# unit, netns (network namespaces, real TUN/iptables/ipset) and e2e (the lab).
# Run as root from the repository's top directory.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KETCTL_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKETCTL_SANITIZE=ON -DKETCTL_WERROR=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
