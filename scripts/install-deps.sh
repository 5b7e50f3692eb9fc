#!/bin/sh
# Installs every Debian package that building, testing, benchmarking and the
# lab need. Idempotent and non-interactive; run as root.
set -eu

# dnsmasq-base: Debian's dnsmasq without its system service (the router tests
# run their own); libnl-3-dev: OpenWrt's netifd built from ../shared/openwrt.
PACKAGES="
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libnghttp2-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  iproute2 ipset iptables nftables iputils-ping traceroute procps psmisc kmod
  wireguard-go wireguard-tools
  unbound dnsdist knot-resolver dnsperf bind9-dnsutils
  python3 python3-dnspython python3-h2 openssl ca-certificates
  iperf3 time
  musl qemu-user
  zsh fish busybox
  dnsmasq-base libnl-3-dev libjson-c-dev libcrypt-dev
  chromium
  shellcheck nodejs node-jsdom
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# Debian's resolver packages enable system services; the tests and the lab
# run their own instances in namespaces, never the system ones.
for svc in unbound dnsdist kresd@1; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done

# The AArch64 cross build: the arm64 architecture, the cross compiler,
# qemu-user and the arm64 libraries (the list is in cross-aarch64.sh).
"$(dirname "$0")/cross-aarch64.sh" --deps
exit 0
