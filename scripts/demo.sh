#!/bin/sh
# The lab demo: installs what is needed, builds ketctl, brings up the lab
# (lab/lab.sh: a router namespace, and a wan namespace with a provisioning
# service, a DoH resolver and a wireguard-go peer), runs `ketctl connect` on
# the router and shows that it works, then disconnects and shows that the
# router is clean. Leaves nothing behind, also when interrupted.
#
#   demo.sh           the whole demo, then everything is removed
#   demo.sh --keep    leave the lab (and the tunnel) up for exploring
#
# Run as root.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

keep=0
case ${1:-} in
  --keep) keep=1 ;;
  "") ;;
  *) echo "usage: demo.sh [--keep]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh
build=${KETCTL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKETCTL_TESTS=OFF \
  -DKETCTL_WERROR=OFF -DKETCTL_SANITIZE=OFF -DKETCTL_TSAN=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ketctl
ketctl=$top/$build/cmd/ketctl/ketctl

export LAB_ID="${LAB_ID:-demo}"
export LAB_DIR="${LAB_DIR:-/tmp/ketctl-lab-$LAB_ID}"
lab=$top/lab/lab.sh
eval "$("$lab" env)"
log=$(mktemp /tmp/ketctl-demo.XXXXXX)
pid=""

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    "$lab" router "$ketctl" disconnect >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
  fi
  "$lab" down >/dev/null 2>&1 || true
  rm -f "$log"
}
trap cleanup EXIT
trap 'echo; echo "interrupted: cleaning up"; exit 130' INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; }   # what the router's operator would type
in_router() { show "$*"; "$lab" router "$@"; }

step "Bringing up the lab"
"$lab" down >/dev/null 2>&1 || true
"$lab" up
echo "router namespace $LAB_ROUTER_NS, wan namespace $LAB_WAN_NS"

step "ketctl connect $LAB_SERVER $LAB_USER ******** (in the router namespace)"
"$lab" router "$ketctl" connect "$LAB_SERVER" "$LAB_USER" "$LAB_PASSWORD" >"$log" 2>&1 &
pid=$!
i=0
until [ -s "$LAB_DIR/run/daemon.pid" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "ketctl connect failed:"; cat "$log"; exit 1
  fi
  i=$((i + 1))
  [ "$i" -lt 300 ] || { echo "ketctl did not come up"; cat "$log"; exit 1; }
  sleep 0.1
done

step "Status"
in_router "$ketctl" status

step "A listed network (10.77.0.0/24) goes through the tunnel"
in_router ip route get 10.77.0.1 mark 1
in_router ping -c 3 -i 0.3 10.77.0.1

step "Unlisted addresses and the DoH resolver leave by the WAN"
in_router ip route get 10.88.0.1
in_router ip route show 10.99.0.53
in_router traceroute -n -q 1 -w 2 10.88.0.1

step "Names resolve through the forwarder on 127.0.0.1:15353 (DNS over HTTPS)"
in_router dig +short @127.0.0.1 -p 15353 www.example.lab A
in_router dig +short @127.0.0.1 -p 15353 alias.example.lab AAAA

step "The tunnel's live state"
if [ -S /var/run/wireguard/kettun.sock ]; then
  in_router wg show kettun
else
  in_router ip -s link show kettun
fi

step "Split-routing rules"
in_router iptables -t mangle -S KETCTL_MARK
in_router ip rule show pref 101
in_router ipset list ketctl

if [ "$keep" -eq 1 ]; then
  trap - EXIT INT TERM
  rm -f "$log"
  cat <<EOT

The lab stays up, with ketctl running (pid $pid).
  enter the router:  LAB_ID=$LAB_ID $lab router bash
  tear it all down:  LAB_ID=$LAB_ID $lab router $ketctl disconnect; LAB_ID=$LAB_ID $lab down
EOT
  exit 0
fi

step "ketctl disconnect"
in_router "$ketctl" disconnect
wait "$pid" && echo "ketctl connect exited with status 0"
pid=""

step "The router is clean"
for check in "ip link show kettun" "ipset list -n" "iptables -t mangle -S" \
             "ip rule show pref 101" "ip route show table 51820" "ip route show 10.99.0.53"; do
  show "$check"
  # shellcheck disable=SC2086 # the check is a command line of words
  out=$("$lab" router $check 2>&1) || true
  echo "${out:-(nothing)}"
done
in_router "$ketctl" status

step "Done: removing the lab"
