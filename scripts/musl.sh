#!/bin/sh
# Builds ketctl against musl libc, the router's C library, with the prebuilt
# musl toolchains of ../shared/musl (GCC 12.2, musl 1.2.3, and the libraries
# ketctl links in their sysroots):
#   - x86_64-linux-musl, Release with warnings as errors, ketctl and every
#     test; runs the unit label natively, then with the router's libcurl
#     (on mbedTLS, the toolchain's alt/curl-mbedtls) the unit label again
#     and, as root, the netns and e2e labels;
#   - aarch64-linux-musl, the router itself: ketctl and the tests as
#     MinSizeRel with warnings as errors, ketctl --help and status and the
#     unit label under qemu-user, and the stripped size of ketctl.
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
# Today's wireguard-go for the interop cases, as the native run has it
# (KETCTL_WIREGUARD_GO_2025, a path; without it those cases skip or fail as
# KETCTL_REQUIRE_ALL says).
wggo2025=${KETCTL_WIREGUARD_GO_2025:-}
case $wggo2025 in "" | /*) ;; *) wggo2025=$top/$wggo2025 ;; esac
configure "$build/x86_64" x86_64-linux-musl "$x86" Release -DKETCTL_TESTS=ON -DKETCTL_BENCH=OFF \
  -DKETCTL_TEST_LIBRARY_PATH= -DKETCTL_WIREGUARD_GO_2025="$wggo2025"
cmake --build "$build/x86_64" -j "$jobs"
elapsed

say "x86_64-linux-musl: unit tests"
ctest --test-dir "$build/x86_64" -L unit --output-on-failure -j "$jobs"
elapsed

# Then on the libcurl a stock router has: the same soname on mbedTLS, put
# first in the tests' LD_LIBRARY_PATH (musl's loader searches it before the
# run path), for the unit tests again and, as root, the netns and e2e ones.
mbedtls=$x86/x86_64-linux-musl/alt/curl-mbedtls/usr/lib
LD_LIBRARY_PATH=$mbedtls /lib/ld-musl-x86_64.so.1 --list "$build/x86_64/internal/httpc/httpc_client_test" |
  grep -q libmbedtls || die "libcurl on mbedTLS not found in $mbedtls"
cmake -S . -B "$build/x86_64" -DKETCTL_TEST_LIBRARY_PATH="$mbedtls" >/dev/null
say "x86_64-linux-musl: unit tests on libcurl with mbedTLS"
ctest --test-dir "$build/x86_64" -L unit --output-on-failure -j "$jobs"
elapsed
if [ "$(id -u)" -eq 0 ] && [ "${KETCTL_MUSL_NETNS:-1}" != 0 ]; then
  say "x86_64-linux-musl: netns and e2e tests on libcurl with mbedTLS"
  ctest --test-dir "$build/x86_64" -L 'netns|e2e' --output-on-failure -j "$jobs"
  elapsed
else
  echo "SKIP: musl netns and e2e tests (need root; KETCTL_MUSL_NETNS=0 leaves them out)"
fi
cmake -S . -B "$build/x86_64" -DKETCTL_TEST_LIBRARY_PATH= >/dev/null

say "aarch64-linux-musl: MinSizeRel build of ketctl and the tests"
configure "$build/aarch64" aarch64-linux-musl "$arm" MinSizeRel -DKETCTL_TESTS=ON -DKETCTL_BENCH=OFF
cmake --build "$build/aarch64" -j "$jobs"
ketctl=$build/aarch64/cmd/ketctl/ketctl
sysroot=$arm/aarch64-linux-musl/sysroot
"$arm/bin/aarch64-linux-musl-readelf" -h "$ketctl" | grep -q AArch64 || die "$ketctl is not an aarch64 program"
elapsed

say "aarch64-linux-musl: ketctl --help and status, and the unit tests (qemu-aarch64)"
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-musl.XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
qemu-aarch64 -L "$sysroot" "$ketctl" --help >/dev/null
KETCTL_RUN_DIR=$run_dir qemu-aarch64 -L "$sysroot" "$ketctl" status
# Tests that exec ketctl, or themselves for a death test, need binfmt_misc
# to hand an aarch64 program to qemu (scripts/cross-aarch64.sh
# --with-binfmt, in a namespace of its own); without it they are left out.
# Under qemu-user some peers cannot run as natively: a skip is no fault.
binfmt_cmd="unshare --user --map-root-user --mount sh $top/scripts/cross-aarch64.sh --with-binfmt"
export KETCTL_QEMU_LD_PREFIX="$sysroot"
set -- ctest --test-dir "$build/aarch64" -L unit --output-on-failure -j "$jobs"
# qemu-user's -L prefix also redirects "/" itself to the sysroot, so a walk
# of the run directory from the root (openat, component by component) lands
# in the sysroot: the suites that open a run directory are left out here.
# They run natively on x86_64-musl above, and on glibc.
rootwalk='Store|StatusFile|PidFile|InstanceLock|SignalInstance|DisconnectTest|DnsSwitchTest|FlashTest|StopTest|FreedSecrets'
# and single tests of other suites that read a run directory's session
rootwalk_tests='ServiceUciTest\.TheGuardStandsOnTheRamCopyElseTheFlashCopy$'
# shellcheck disable=SC2086 # $binfmt_cmd is a word list
if $binfmt_cmd "$ketctl" --help >/dev/null 2>&1; then
  KETCTL_REQUIRE_ALL=0 $binfmt_cmd "$@" -E "^(KetctlFrontEnd\.(StatusShowsSessionAndPidFile|DaemonStopsAtTheCryptoSelfTestBeforeTheRouter)|($rootwalk)\.|$rootwalk_tests)"
else
  echo "no binfmt_misc for aarch64 here: leaving out the tests that exec an aarch64 program"
  KETCTL_REQUIRE_ALL=0 "$@" -E "^(KetctlFrontEnd\.|CryptoTest\.(EngineOnlyProcessReadsNoConfiguration|SelfTestNamesWhatIsMissing)$|($rootwalk)\.|$rootwalk_tests)"
fi
elapsed

say "aarch64-linux-musl: size"
stripped=$run_dir/ketctl
"$arm/bin/aarch64-linux-musl-strip" -o "$stripped" "$ketctl"
size=$(stat -c %s "$stripped")
echo "aarch64 musl ketctl (MinSizeRel), stripped: $size bytes ($(( (size + 1023) / 1024 )) KiB)"
echo "shared libraries it needs:"
"$arm/bin/aarch64-linux-musl-readelf" -d "$ketctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
elapsed
