#!/bin/sh
# Installs what the tests need, builds ketctl with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors) and runs every test:
# unit, netns (network namespaces, real TUN/iptables/ipset) and e2e (the lab),
# then every fuzz target for a bounded time (scripts/fuzz.sh), a Release
# build with warnings as errors, a Clang build with its thread-safety
# analysis, and the musl builds (scripts/musl.sh; where its toolchains are
# absent, the glibc AArch64 cross check, scripts/cross-aarch64.sh).
# Run as root from the repository's top directory.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KETCTL_BUILD_DIR:-build-test}
mkdir -p "$build"
# Today's wireguard-go with its offloads, built from ../shared/wireguard-go:
# the interop tests run against it too ("wg2025.*" and the go2025 cases of
# wg_peers_netns_test), beside Debian's. Without the sources they skip,
# unless KETCTL_REQUIRE_ALL=1 (the default here) asks for every peer.
wggo=
if wggo=$(./scripts/wireguard-go.sh "$build/wireguard-go-2025"); then :; else
  rc=$?
  [ "$rc" -eq 3 ] || exit "$rc"
  wggo=
  if [ "${KETCTL_REQUIRE_ALL:-1}" = 1 ]; then
    echo "FAIL: no ../shared/wireguard-go (KETCTL_WIREGUARD_GO_SRC) for today's wireguard-go, and KETCTL_REQUIRE_ALL=1" >&2
    exit 1
  fi
  echo "SKIP: the interop tests against today's wireguard-go (no ../shared/wireguard-go)" >&2
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKETCTL_SANITIZE=ON -DKETCTL_WERROR=ON -DKETCTL_WIREGUARD_GO_2025="$wggo"
cmake --build "$build" -j "$(nproc)"
# Every peer program is installed above and the run is root's: a test
# that would skip for want of one fails instead (tests/support/require.h).
export KETCTL_REQUIRE_ALL="${KETCTL_REQUIRE_ALL:-1}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

# The full run (no ctest arguments) then runs every fuzz target for a minute
# under ASan+UBSan from its seed corpus; a crash, leak or time-out fails it.
# KETCTL_FUZZ=0 skips it, KETCTL_FUZZ=1 forces it.
fuzz=${KETCTL_FUZZ:-}
if [ -z "$fuzz" ]; then
  if [ "$#" -eq 0 ]; then fuzz=1; else fuzz=0; fi
fi
if [ "$fuzz" = 1 ]; then
  KETCTL_FUZZ_BUILD_DIR="$build-fuzz" ./scripts/fuzz.sh
fi

# The full run also builds everything as released (optimised, no
# sanitizers) with warnings as errors: the optimiser warns where a debug
# build does not. KETCTL_RELEASE=0 skips it.
release=${KETCTL_RELEASE:-}
if [ -z "$release" ]; then
  if [ "$#" -eq 0 ]; then release=1; else release=0; fi
fi
if [ "$release" = 1 ]; then
  cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKETCTL_WERROR=ON
  cmake --build "$build/release" -j "$(nproc)"
fi

# The full run also compiles everything (libraries, ketctl, the tests)
# with Clang and its thread-safety analysis, warnings as errors: guarded
# data touched without its lock, or locks taken against the order the
# annotations declare (CONTRIBUTING.md, "Threads and locks"), fail it.
# Nothing of it runs. KETCTL_CLANG=0 skips it, KETCTL_CLANG=1 forces it.
clang_ts=${KETCTL_CLANG:-}
if [ -z "$clang_ts" ]; then
  if [ "$#" -eq 0 ]; then clang_ts=1; else clang_ts=0; fi
fi
if [ "$clang_ts" = 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build/clang" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKETCTL_WERROR=ON -DKETCTL_THREAD_SAFETY=ON
  cmake --build "$build/clang" -j "$(nproc)"
fi

# The full run (no ctest arguments) then builds for musl, the router's C
# library, with the prebuilt toolchains of ../shared/musl (KETCTL_MUSL_SRC):
# x86_64 with the whole suite natively, on libcurl with OpenSSL and with
# mbedTLS, and the router's AArch64 with the unit tests under qemu-user
# (scripts/musl.sh). Run after the native tests, never beside them.
# KETCTL_MUSL=0 skips it, KETCTL_MUSL=1 forces it.
musl=${KETCTL_MUSL:-}
if [ -z "$musl" ]; then
  if [ "$#" -eq 0 ]; then musl=1; else musl=0; fi
fi
musl_src=${KETCTL_MUSL_SRC:-../shared/musl}
musl_aarch64=0
if [ "$musl" = 1 ]; then
  KETCTL_WIREGUARD_GO_2025="$wggo" ./scripts/musl.sh "$build/musl"
  [ -f "$musl_src/aarch64-linux-musl.tar.xz" ] && musl_aarch64=1
fi

# The AArch64 check with Debian's glibc cross toolchain instead, where the
# musl build above did not run the unit tests under qemu-user: the same
# sources, compiler and tests for the same CPU, so one of the two is
# enough. KETCTL_CROSS=0 skips it, KETCTL_CROSS=1 forces it.
cross=${KETCTL_CROSS:-}
if [ -z "$cross" ]; then
  if [ "$#" -eq 0 ] && [ "$musl_aarch64" = 0 ]; then cross=1; else cross=0; fi
fi
if [ "$cross" = 1 ]; then
  # Under qemu-user some peers cannot run as they do natively (the native
  # run above required them all): a skip there is not a fault.
  KETCTL_REQUIRE_ALL=0 ./scripts/cross-aarch64.sh "$build/cross-aarch64"
fi
