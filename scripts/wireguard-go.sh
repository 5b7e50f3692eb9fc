#!/bin/sh
# Builds today's wireguard-go, with its Linux offloads (batched TUN and UDP
# I/O, TCP/UDP GSO/GRO on the TUN, UDP GSO/GRO on the socket), from the
# sources in ../shared/wireguard-go (KETCTL_WIREGUARD_GO_SRC elsewhere),
# into OUT (default build-wggo): OUT/bin/wireguard-go. Debian's
# wireguard-go is from 2022, before any of those offloads; the interop
# tests and bench/wg meet both.
#
#   scripts/wireguard-go.sh [OUT]     prints the binary's path
#
# Exits 3, printing nothing, when the sources are not there. A binary that
# is already built is reused.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
src=${KETCTL_WIREGUARD_GO_SRC:-$top/../shared/wireguard-go}
out=${1:-$top/build-wggo}
case $out in /*) ;; *) out=$(pwd)/$out ;; esac
[ -x "$src/build.sh" ] || exit 3
bin=$out/bin/wireguard-go
if [ ! -x "$bin" ]; then
  mkdir -p "$out"
  OUT=$out "$src/build.sh" >"$out/build.log" 2>&1 || {
    cat "$out/build.log" >&2
    echo "wireguard-go.sh: the build failed" >&2
    exit 1
  }
fi
"$bin" --version >/dev/null 2>&1 || { echo "wireguard-go.sh: $bin does not run" >&2; exit 1; }
echo "$bin"
