#!/bin/sh
# Builds ketctl against musl libc, the router's C library, with the prebuilt
# musl toolchains of ../shared/musl (GCC 12.2, musl 1.2.3, and the libraries
# ketctl links in their sysroots):
#   - x86_64-linux-musl, Release with warnings as errors, ketctl and every
#     test; runs the unit label natively, again with the router's libcurl
#     (on mbedTLS, the toolchain's alt/curl-mbedtls), and as root the netns
#     and e2e labels;
#   - aarch64-linux-musl, the router itself: ketctl as MinSizeRel with
#     warnings as errors, run once under qemu-user, and its stripped size.
# The toolchains are unpacked once into BUILD_DIR/toolchains and reused
# while the archives stay the same.
#
#   musl.sh [BUILD_DIR]   (default build-musl)
#
# Environment: KETCTL_MUSL_SRC (default ../shared/musl from the repository's
# top; without it the script prints a SKIP line and succeeds, unless
# KETCTL_REQUIRE_ALL=1), KETCTL_MUSL_JOBS (default: the number of CPUs),
# KETCTL_MUSL_NETNS=0 to leave out the netns and e2e labels.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
src=${KETCTL_MUSL_SRC:-$top/../shared/musl}
build=${1:-build-musl}
case $build in /*) ;; *) build=$top/$build ;; esac
jobs=${KETCTL_MUSL_JOBS:-$(nproc)}

say() { printf '\n== %s\n' "$*"; }
die() { echo "musl.sh: $*" >&2; exit 1; }
started=$(date +%s)
elapsed() { echo "($(( $(date +%s) - started )) s so far)"; }

if [ ! -f "$src/x86_64-linux-musl.tar.xz" ] || [ ! -f "$src/aarch64-linux-musl.tar.xz" ]; then
  [ "${KETCTL_REQUIRE_ALL:-0}" = 1 ] && die "no musl toolchains in $src (KETCTL_MUSL_SRC)"
  echo "SKIP: musl builds: no musl toolchains in $src (set KETCTL_MUSL_SRC)"
  exit 0
fi
[ -x /lib/ld-musl-x86_64.so.1 ] || die "no musl loader /lib/ld-musl-x86_64.so.1 (Debian's musl; scripts/install-deps.sh)"
command -v qemu-aarch64 >/dev/null || die "no qemu-aarch64 (Debian's qemu-user; scripts/install-deps.sh)"

# Unpacks TARGET's archive into BUILD_DIR/toolchains/TARGET unless the copy
# there came from the same archive (size and time), and prints its root.
toolchain() {
  archive=$src/$1.tar.xz
  dir=$build/toolchains/$1
  stamp=$(stat -L -c '%s %Y' "$archive")
  if [ ! -f "$dir/.unpacked" ] || [ "$(cat "$dir/.unpacked")" != "$stamp" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    tar -xJf "$archive" -C "$dir"
    echo "$stamp" >"$dir/.unpacked"
  fi
  echo "$dir/toolchain"
}

# configure BUILD TRIPLE TOOLCHAIN BUILD_TYPE [cmake options...]
configure() {
  b=$1 triple=$2 tc=$3 type=$4
  shift 4
  cmake -S . -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/musl.cmake" \
    -DKETCTL_MUSL_TOOLCHAIN="$tc" -DKETCTL_MUSL_TRIPLE="$triple" \
    -DCMAKE_BUILD_TYPE="$type" -DKETCTL_WERROR=ON -DKETCTL_SANITIZE=OFF "$@" >/dev/null
}

say "Toolchains from $src"
x86=$(toolchain x86_64-linux-musl)
arm=$(toolchain aarch64-linux-musl)
"$x86/bin/x86_64-linux-musl-g++" --version | head -n 1
elapsed

say "x86_64-linux-musl: Release build of ketctl and the tests"
configure "$build/x86_64" x86_64-linux-musl "$x86" Release -DKETCTL_TESTS=ON
cmake --build "$build/x86_64" -j "$jobs"
elapsed

say "x86_64-linux-musl: unit tests"
ctest --test-dir "$build/x86_64" -L unit --output-on-failure -j "$jobs"
elapsed

# The libcurl a stock router has: the same soname on mbedTLS, found first
# (musl's loader searches LD_LIBRARY_PATH before the run path).
mbedtls=$x86/x86_64-linux-musl/alt/curl-mbedtls/usr/lib
say "x86_64-linux-musl: unit tests on libcurl with mbedTLS"
LD_LIBRARY_PATH=$mbedtls /lib/ld-musl-x86_64.so.1 --list "$build/x86_64/internal/httpc/httpc_client_test" |
  grep -q libmbedtls || die "libcurl on mbedTLS not found in $mbedtls"
cmake -S . -B "$build/x86_64" -DKETCTL_TEST_LIBRARY_PATH="$mbedtls" >/dev/null
ctest --test-dir "$build/x86_64" -L unit --output-on-failure -j "$jobs"
cmake -S . -B "$build/x86_64" -DKETCTL_TEST_LIBRARY_PATH= >/dev/null
elapsed

if [ "$(id -u)" -eq 0 ] && [ "${KETCTL_MUSL_NETNS:-1}" != 0 ]; then
  say "x86_64-linux-musl: netns and e2e tests"
  ctest --test-dir "$build/x86_64" -L 'netns|e2e' --output-on-failure -j "$jobs"
  elapsed
else
  echo "SKIP: musl netns and e2e tests (need root; KETCTL_MUSL_NETNS=0 leaves them out)"
fi

say "aarch64-linux-musl: MinSizeRel build of ketctl"
configure "$build/aarch64" aarch64-linux-musl "$arm" MinSizeRel -DKETCTL_TESTS=OFF -DKETCTL_BENCH=OFF
cmake --build "$build/aarch64" -j "$jobs" --target ketctl
ketctl=$build/aarch64/cmd/ketctl/ketctl
"$arm/bin/aarch64-linux-musl-readelf" -h "$ketctl" | grep -q AArch64 || die "$ketctl is not an aarch64 program"
qemu-aarch64 -L "$arm/aarch64-linux-musl/sysroot" "$ketctl" --help >/dev/null
stripped=$build/aarch64/ketctl.stripped
"$arm/bin/aarch64-linux-musl-strip" -o "$stripped" "$ketctl"
size=$(stat -c %s "$stripped")
echo "aarch64 musl ketctl (MinSizeRel), stripped: $size bytes ($(( (size + 1023) / 1024 )) KiB)"
echo "shared libraries it needs:"
"$arm/bin/aarch64-linux-musl-readelf" -d "$ketctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
elapsed
