#!/bin/sh
# Builds ketctl natively as a Release (no tests) and prints the size of the
# stripped x86-64 program; scripts/cross-aarch64.sh prints the router's.
#
#   size.sh [BUILD_DIR]   (default build-size)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-size}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKETCTL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ketctl
out=$(mktemp "${TMPDIR:-/tmp}/ketctl-size.XXXXXX")
trap 'rm -f "$out"' EXIT
strip -o "$out" "$build/cmd/ketctl/ketctl"
size=$(stat -c %s "$out")
echo "$(uname -m) ketctl (Release), stripped: $size bytes ($(( (size + 1023) / 1024 )) KiB)"
