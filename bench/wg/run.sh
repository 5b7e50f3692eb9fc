#!/bin/bash
# TCP throughput through WireGuard between two network namespaces joined by
# a veth pair, with iperf3: one and four streams, both directions, for
#   - the raw veth (no tunnel: the ceiling),
#   - wireguard-go <-> wireguard-go,
#   - our engine (wgbench, on kettun) <-> wireguard-go,
#   - our engine <-> our engine (kettun in each namespace),
# and the peak resident memory (VmHWM) of every WireGuard process under
# that load, with its anonymous, proportional (Pss) and private parts.
# Run as root: ./run.sh path/to/wgbench  (DURATION=seconds).
set -eu

WGBENCH=${1:-${WGBENCH:-}}
DURATION=${DURATION:-5}
if [ -z "$WGBENCH" ] || [ ! -x "$WGBENCH" ]; then
  echo "usage: $0 path/to/wgbench" >&2
  exit 2
fi
for tool in ip iperf3 wireguard-go wg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

tag=$$
NA=wgbA$tag
NB=wgbB$tag
WORK=$(mktemp -d)
PIDS=""

# stop PID...: SIGTERM, then waits until each is gone (SIGKILL after 5 s).
# The peers are started inside command substitutions, so they are not this
# shell's children and `wait` cannot wait for them: a next peer binding the
# same port would otherwise race the old one's exit.
stop() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  local state
  for p in "$@"; do
    for _ in $(seq 100); do
      # Gone, or a zombie that no longer holds its sockets.
      state=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -c1)
      case $state in "" | Z) continue 2 ;; esac
      sleep 0.05
    done
    kill -KILL "$p" 2>/dev/null || true
  done
}

cleanup() {
  # shellcheck disable=SC2086 # a list of pids
  stop $PIDS
  ip netns del "$NA" 2>/dev/null || true
  ip netns del "$NB" 2>/dev/null || true
  rm -f "/var/run/wireguard/gA$tag.sock" "/var/run/wireguard/gB$tag.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Background jobs use `ip netns exec` directly: it execs the program, so $!
# is the program's own PID (a function would leave a subshell's).
inA() { ip netns exec "$NA" "$@"; }
inB() { ip netns exec "$NB" "$@"; }

ip netns add "$NA"
ip netns add "$NB"
inA ip link set lo up
inB ip link set lo up
ip link add "va$tag" netns "$NA" type veth peer name "vb$tag" netns "$NB"
inA ip addr add 10.66.0.1/24 dev "va$tag"
inB ip addr add 10.66.0.2/24 dev "vb$tag"
inA ip link set "va$tag" up
inB ip link set "vb$tag" up

b64hex() { printf '%s' "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }
KA=$(wg genkey); PA=$(printf '%s' "$KA" | wg pubkey)
KB=$(wg genkey); PB=$(printf '%s' "$KB" | wg pubkey)
printf '%s\n' "$KA" >"$WORK/a.key"
printf '%s\n' "$KB" >"$WORK/b.key"
chmod 600 "$WORK/a.key" "$WORK/b.key"

# iperf3 from A to addr; extra args such as -P 4 or -R. Prints Mbit/s.
measure() {
  local addr=$1; shift
  ip netns exec "$NB" iperf3 -s -1 -B "$addr" -p 5201 >/dev/null 2>&1 &
  local spid=$!
  for _ in $(seq 50); do
    inB ss -ltn 2>/dev/null | grep -q ":5201 " && break
    sleep 0.1
  done
  inA iperf3 -c "$addr" -p 5201 -t "$DURATION" -J "$@" >"$WORK/iperf.json" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  /usr/bin/python3 -c '
import json,sys
try:
    j=json.load(open(sys.argv[1]))
    print("%.0f" % (j["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception:
    print("n/a")' "$WORK/iperf.json"
}

# Four runs for one set-up: 1 and 4 streams, A->B and B->A.
suite() {
  local name=$1 addr=$2
  printf '%-28s %8s %8s %8s %8s\n' "$name" "$(measure "$addr")" "$(measure "$addr" -P 4)" \
    "$(measure "$addr" -R)" "$(measure "$addr" -P 4 -R)"
}

# Peak resident memory, and in parentheses, now: the anonymous part (what
# is not pages of the program's files and shared libraries), the
# proportional set size (shared pages divided among the processes mapping
# them) and the private part (pages no other process maps).
hwm() {
  local status smaps
  status=$(awk '/VmHWM/ {h=$2} /RssAnon/ {a=$2} END {printf "%s (anon %s", h, a}' "/proc/$1/status" 2>/dev/null) ||
    { echo "n/a"; return; }
  smaps=$(awk '/^Pss:/ {p=$2} /^Private_(Clean|Dirty):/ {v+=$2} END {printf ", Pss %s, private %s", p, v}' \
    "/proc/$1/smaps_rollup" 2>/dev/null) || smaps=""
  echo "$status$smaps)"
}

start_go() {  # ns ifname -> pid
  local ns=$1 ifname=$2
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" >"$WORK/$ifname.log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    [ -S "/var/run/wireguard/$ifname.sock" ] && break
    sleep 0.05
  done
  echo "$pid"
}

config_go() {  # ns ifname key port peerpub peer_endpoint peer_allowed addr
  ip netns exec "$1" wg set "$2" private-key "$3" listen-port "$4" peer "$5" endpoint "$6" allowed-ips "$7"
  ip netns exec "$1" ip addr add "$8" dev "$2"
  ip netns exec "$1" ip link set "$2" up
}

start_ours() {  # ns name key peerpub peer_endpoint peer_allowed addr -> pid
  local ns=$1 name=$2
  {
    echo "private_key=$(b64hex "$3")"
    echo "listen_port=51820"
    echo "public_key=$(b64hex "$4")"
    echo "endpoint=$5"
    echo "allowed_ip=$6"
  } >"$WORK/$name.uapi"
  ip netns exec "$ns" "$WGBENCH" 1420 <"$WORK/$name.uapi" >"$WORK/$name.log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    grep -q '^up$' "$WORK/$name.log" 2>/dev/null && break
    sleep 0.05
  done
  ip netns exec "$ns" ip addr add "$7" dev kettun
  ip netns exec "$ns" ip link set kettun up
  echo "$pid"
}

echo "TCP throughput in Mbit/s over ${DURATION}s (iperf3), then peak memory"
printf '%-28s %8s %8s %8s %8s\n' "set-up" "A->B x1" "A->B x4" "B->A x1" "B->A x4"
suite "veth, no tunnel" 10.66.0.2

# wireguard-go on both sides.
GA=$(start_go "$NA" "gA$tag"); PIDS="$PIDS $GA"
GB=$(start_go "$NB" "gB$tag"); PIDS="$PIDS $GB"
config_go "$NA" "gA$tag" "$WORK/a.key" 51820 "$PB" 10.66.0.2:51820 10.67.0.2/32 10.67.0.1/24
config_go "$NB" "gB$tag" "$WORK/b.key" 51820 "$PA" 10.66.0.1:51820 10.67.0.1/32 10.67.0.2/24
inA ping -c 1 -W 2 10.67.0.2 >/dev/null 2>&1 || true
suite "wireguard-go <-> wireguard-go" 10.67.0.2
HWM_GA=$(hwm "$GA"); HWM_GB=$(hwm "$GB")
stop "$GA" "$GB"
PIDS=""

# Ours on A (kettun), wireguard-go on B.
GB=$(start_go "$NB" "gB$tag"); PIDS="$PIDS $GB"
config_go "$NB" "gB$tag" "$WORK/b.key" 51820 "$PA" 10.66.0.1:51820 10.67.0.1/32 10.67.0.2/24
OURS=$(start_ours "$NA" ours "$KA" "$PB" 10.66.0.2:51820 10.67.0.2/32 10.67.0.1/24)
PIDS="$PIDS $OURS"
inA ping -c 1 -W 2 10.67.0.2 >/dev/null 2>&1 || true
suite "ours <-> wireguard-go" 10.67.0.2
HWM_OURS=$(hwm "$OURS"); HWM_GB2=$(hwm "$GB")

stop "$GB"
PIDS="$OURS"

# Ours on both sides.
OURS_B=$(start_ours "$NB" theirs "$KB" "$PA" 10.66.0.1:51820 10.67.0.1/32 10.67.0.2/24)
PIDS="$PIDS $OURS_B"
inA ping -c 1 -W 2 10.67.0.2 >/dev/null 2>&1 || true
suite "ours <-> ours" 10.67.0.2
HWM_OA=$(hwm "$OURS"); HWM_OB=$(hwm "$OURS_B")

echo
echo "peak memory (VmHWM, kB; then anonymous, Pss and private kB at the end of the runs)"
echo "  wireguard-go <-> wireguard-go: A $HWM_GA, B $HWM_GB"
echo "  ours <-> wireguard-go:         ours $HWM_OURS, wireguard-go $HWM_GB2"
echo "  ours <-> ours (all runs):      A $HWM_OA, B $HWM_OB"
