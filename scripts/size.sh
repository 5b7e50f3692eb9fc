#!/bin/sh
# Builds ketctl natively as a Release (no tests) and prints the size of the
# stripped x86-64 program; scripts/cross-aarch64.sh prints the router's.
#
#   size.sh [BUILD_DIR]   (default build-size)
#
# KETCTL_SIZE_BUILD_TYPE=MinSizeRel measures the -Os build that the cross
# build uses (OpenWrt builds most targets with -Os too).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-size}
build_type=${KETCTL_SIZE_BUILD_TYPE:-Release}
# Explicit options, so that a reused build directory measures the same thing.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DKETCTL_TESTS=OFF \
  -DKETCTL_SANITIZE=OFF -DKETCTL_TSAN=OFF -DKETCTL_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ketctl
out=$(mktemp "${TMPDIR:-/tmp}/ketctl-size.XXXXXX")
trap 'rm -f "$out"' EXIT
strip -o "$out" "$build/cmd/ketctl/ketctl"
size=$(stat -c %s "$out")
echo "$(uname -m) ketctl ($build_type), stripped: $size bytes ($(( (size + 1023) / 1024 )) KiB)"
