#!/bin/sh
# The router is AArch64: cross-builds the whole project with Debian's
# aarch64-linux-gnu toolchain and arm64 multiarch libraries, runs the
# binary and the unit tests under qemu-user, and prints the stripped size
# of the aarch64 ketctl.
#
#   cross-aarch64.sh [BUILD_DIR]   everything (default build-cross-aarch64)
#   cross-aarch64.sh --deps        only install the packages (root)
#
# Environment: KETCTL_CROSS_BUILD_TYPE (default MinSizeRel: -Os, as OpenWrt
# builds its packages), KETCTL_CROSS_JOBS (default: the number of CPUs).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

# The multiarch libc6:arm64 and its loader, never the cross toolchain's
# own copy (see cmake/aarch64-linux-gnu.cmake).
ld_prefix=/
qemu="qemu-aarch64 -L $ld_prefix"

# nlohmann-json3-dev is architecture-independent: the one from
# install-deps.sh serves both builds.
CROSS_PACKAGES="
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 libsodium-dev:arm64
  libfmt-dev:arm64 libnghttp2-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
"

say() { printf '\n== %s\n' "$*"; }
die() { echo "cross-aarch64.sh: $*" >&2; exit 1; }

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Adds the arm64 architecture and installs the cross packages that are
# missing. The arm64 -dev packages are Multi-Arch: same and sit beside the
# amd64 ones; apt may upgrade an amd64 package to the same version as its
# arm64 twin, but nothing may be removed: the plan is checked first.
install_deps() {
  missing=""
  for p in $CROSS_PACKAGES; do
    installed "$p" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  [ "$(id -u)" -eq 0 ] || die "missing packages:$missing (run scripts/install-deps.sh as root)"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086 # one word per package
  removals=$(apt-get install -s --no-install-recommends $missing | sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ')
  [ -z "$removals" ] || die "installing$missing would remove: $removals"
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
}

# Runs a command in a new user and mount namespace whose own binfmt_misc
# instance (Linux 6.7 and newer) hands aarch64 ELF files to qemu-aarch64,
# so that a test under qemu can exec the built aarch64 ketctl as it would
# on the router. The machine's own binfmt_misc is never touched.
# QEMU_LD_PREFIX stands in for qemu's -L, which binfmt cannot pass.
with_binfmt() {
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":ketctl-aarch64:M::$magic:$mask:$(command -v qemu-aarch64):" \
    >/proc/sys/fs/binfmt_misc/register
  QEMU_LD_PREFIX=${KETCTL_QEMU_LD_PREFIX:-$ld_prefix}
  export QEMU_LD_PREFIX
  exec "$@"
}

case ${1:-} in
  --deps) install_deps; exit 0 ;;
  --with-binfmt) shift; with_binfmt "$@" ;;
  -*) die "usage: cross-aarch64.sh [--deps | BUILD_DIR]" ;;
esac

build=${1:-build-cross-aarch64}
case $build in /*) ;; *) build=$top/$build ;; esac
build_type=${KETCTL_CROSS_BUILD_TYPE:-MinSizeRel}
jobs=${KETCTL_CROSS_JOBS:-$(nproc)}

say "Packages for the aarch64 cross build"
install_deps
aarch64-linux-gnu-g++ --version | head -n 1
qemu-aarch64 --version | head -n 1

say "Cross-building the project ($build_type) in $build"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" \
  -DKETCTL_WERROR=ON -DKETCTL_TESTS=ON
cmake --build "$build" -j "$jobs"
ketctl=$build/cmd/ketctl/ketctl
aarch64-linux-gnu-readelf -h "$ketctl" | grep -q 'AArch64' || die "$ketctl is not an aarch64 program"

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-cross.XXXXXX")
trap 'rm -rf "$run_dir"' EXIT

say "ketctl --help (qemu-aarch64)"
$qemu "$ketctl" --help

say "ketctl status with an empty run directory (qemu-aarch64)"
KETCTL_RUN_DIR=$run_dir $qemu "$ketctl" status

say "Unit tests under qemu-aarch64"
# The test programs run through the toolchain's emulator. Some of them exec
# the built ketctl themselves, which needs binfmt_misc: try a namespace of
# our own (see with_binfmt); where the kernel or the container does not
# allow it, leave out the tests that run the binary (the Ketctl suite of
# cmd/ketctl/main_test.cpp), which the native test run covers.
# These tests cannot pass under qemu-user whatever the code does:
# - RunnerTest.FilesThatCannotRun: glibc's posix_spawn reports a failed exec
#   through memory shared with the vfork'ed child; qemu-user runs the child
#   as a plain fork, so the parent sees exit status 127 instead of the errno.
# - SignalInstance.SignalsOnlyOurInstance and RunsOurExecutable.Processes:
#   /proc/PID/exe of every emulated process is qemu-aarch64 itself, and a
#   child that posix_spawn started (as a plain fork) may not have reached
#   its exec yet, so another program looks like ours;
#   DisconnectTest.OtherProgramIsNotSignalled for the same reason (when the
#   other program is emulated too, it looks like ours and is signalled), and
#   DisconnectTest.InstanceOfAReplacedBinaryIsSignalled, whose replaced
#   binary must not look like ours.
qemu_only='^(RunnerTest\.FilesThatCannotRun|SignalInstance\.SignalsOnlyOurInstance|RunsOurExecutable\.Processes|DisconnectTest\.OtherProgramIsNotSignalled|DisconnectTest\.InstanceOfAReplacedBinaryIsSignalled)$'
binfmt_cmd="unshare --user --map-root-user --mount sh $top/scripts/cross-aarch64.sh --with-binfmt"
set -- ctest --test-dir "$build" -L unit --output-on-failure -j "$jobs"
# shellcheck disable=SC2086 # $binfmt_cmd is a word list
if $binfmt_cmd "$ketctl" --help >/dev/null 2>&1; then
  echo "binfmt_misc in a user namespace: the tests that exec ketctl run too"
  $binfmt_cmd "$@" -E "$qemu_only"
else
  echo "no binfmt_misc for aarch64 here: leaving out the tests that exec the aarch64 ketctl"
  "$@" -E "$qemu_only|^KetctlFrontEnd\."
fi

say "Size"
stripped=$run_dir/ketctl
aarch64-linux-gnu-strip -o "$stripped" "$ketctl"
size=$(stat -c %s "$stripped")
echo "aarch64 ketctl ($build_type), stripped: $size bytes ($(( (size + 1023) / 1024 )) KiB)"
echo "shared libraries it needs:"
aarch64-linux-gnu-readelf -d "$ketctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
