#!/bin/bash
# TCP throughput through WireGuard between two network namespaces joined by
# a veth pair, with iperf3: one and four streams, both directions, for
#   - the raw veth (no tunnel: the ceiling),
#   - wireguard-go <-> wireguard-go,
#   - our engine (wgbench, on kettun) <-> wireguard-go,
#   - our engine <-> our engine (kettun in each namespace),
#   - with KETCTL given, the shipped binary: `ketctl connect` in the lab's
#     router namespace (lab/lab.sh) <-> the lab's wireguard-go peer, the
#     traffic to the listed network behind the peer, as a router sends it
#     (marked by the split-routing rules, masqueraded onto the tunnel).
# Every set-up with wireguard-go runs against two of them: Debian's (2022,
# no offloads) and today's with its offloads ("wireguard-go 2025":
# $WIREGUARD_GO_2025, else built by scripts/wireguard-go.sh from
# ../shared/wireguard-go; left out with a line saying so when neither is
# there). The header gives the core count and the cipher's own cost on this
# machine (OpenSSL's ChaCha20-Poly1305 at 1420 bytes on one core, streamed
# by `openssl speed` and sealed packet by packet by `wgbench cipher`).
# Then the cost of every WireGuard process of each set-up over its four
# runs: CPU seconds per GB received (1 GB = 10^9 bytes; user + system time
# from /proc/PID/stat, over the iperf3 runs only) and memory: VmHWM (peak
# resident set), the peak of RssAnon (anonymous resident memory, sampled
# every 0.2 s) and the private part (Private_Clean + Private_Dirty of
# smaps_rollup, pages no other process maps) at the end of the load.
#
# Each set-up starts from nothing: new namespaces, and the processes of the
# set-up before waited for until they are gone.
#
# Run as root: ./run.sh path/to/wgbench [path/to/ketctl]   (DURATION=seconds
# per run, 5 by default; KETCTL may also come from the environment;
# SETUPS=words picks set-ups, all by default: veth, go (every set-up with a
# wireguard-go), ours (wgbench <-> wgbench), lab (the shipped binary), so
# that SETUPS=ours compares two builds of the engine in alternating runs).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$HERE/../lib.sh"

WGBENCH=${1:-${WGBENCH:-}}
KETCTL=${2:-${KETCTL:-}}
DURATION=${DURATION:-5}
SETUPS=${SETUPS:-veth go ours lab}
want() { case " $SETUPS " in *" $1 "*) return 0 ;; esac; return 1; }
if [ -z "$WGBENCH" ] || [ ! -x "$WGBENCH" ] || { [ -n "$KETCTL" ] && [ ! -x "$KETCTL" ]; }; then
  echo "usage: $0 path/to/wgbench [path/to/ketctl]" >&2
  exit 2
fi
tools="ip iperf3 wireguard-go wg unshare /usr/bin/python3"
[ -z "$KETCTL" ] || tools="$tools openssl unbound"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
# The peers: "name=binary" words.
PEERS="debian=$(command -v wireguard-go)"
GO_2025=${WIREGUARD_GO_2025:-$("$HERE/../../scripts/wireguard-go.sh" 2>/dev/null || true)}
if [ -n "$GO_2025" ] && [ -x "$GO_2025" ]; then
  PEERS="$PEERS 2025=$GO_2025"
else
  echo "no wireguard-go 2025 (set WIREGUARD_GO_2025 or provide ../shared/wireguard-go): Debian's only"
fi

tag=$$
WORK=$(mktemp -d)
STEP=0
NA="" NB=""
PIDS=""     # the processes of the running set-up
SAMPLER=""
CLIENT_NS="" SERVER_NS=""

# Ends the running set-up: its processes (waited for until gone), its
# memory sampler, the lab, its namespaces.
teardown() {
  # shellcheck disable=SC2086 # lists of pids
  stop $SAMPLER $PIDS
  SAMPLER="" PIDS=""
  shipped_down
  local ns
  for ns in $NA $NB; do
    ip netns del "$ns" 2>/dev/null || true
    if ip netns list | grep -qw "$ns"; then
      echo "namespace $ns is still there" >&2
      exit 1
    fi
  done
  NA="" NB=""
  rm -f "/run/wireguard/gA$tag.sock" "/run/wireguard/gB$tag.sock"
}
trap 'teardown; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# A new pair of namespaces for a set-up: nothing (a bound port, an
# interface, an address, a peer's session) is left from the set-up before.
fresh_pair() {
  teardown
  STEP=$((STEP + 1))
  NA=wgb${tag}a$STEP
  NB=wgb${tag}b$STEP
  ip netns add "$NA"
  ip netns add "$NB"
  ip -n "$NA" link set lo up
  ip -n "$NB" link set lo up
  ip link add "va$tag" netns "$NA" type veth peer name "vb$tag" netns "$NB"
  ip -n "$NA" addr add 10.66.0.1/24 dev "va$tag"
  ip -n "$NB" addr add 10.66.0.2/24 dev "vb$tag"
  ip -n "$NA" link set "va$tag" up
  ip -n "$NB" link set "vb$tag" up
  CLIENT_NS=$NA SERVER_NS=$NB
}

b64hex() { printf '%s' "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }
KA=$(wg genkey); PA=$(printf '%s' "$KA" | wg pubkey)
KB=$(wg genkey); PB=$(printf '%s' "$KB" | wg pubkey)
printf '%s\n' "$KA" >"$WORK/a.key"
printf '%s\n' "$KB" >"$WORK/b.key"
chmod 600 "$WORK/a.key" "$WORK/b.key"

# The processes of the set-up whose cost is measured, and their names.
SIDES=()
SIDE_NAMES=()
CPU=()
BYTES=0

# measure ADDR [iperf3 options]: one iperf3 run from the client namespace
# to ADDR in the server namespace. Sets MBPS; adds the bytes received to
# BYTES and each side's CPU ticks during the run to CPU.
measure() {
  local addr=$1 i
  shift
  ip netns exec "$SERVER_NS" iperf3 -s -1 -B "$addr" -p 5201 >/dev/null 2>&1 &
  local spid=$!
  for _ in $(seq 100); do
    ip netns exec "$SERVER_NS" ss -ltn 2>/dev/null | grep -q ":5201 " && break
    sleep 0.1
  done
  local before=()
  for i in "${!SIDES[@]}"; do before[i]=$(cpu_ticks "${SIDES[i]}"); done
  ip netns exec "$CLIENT_NS" iperf3 -c "$addr" -p 5201 -t "$DURATION" -J "$@" \
    >"$WORK/iperf.json" 2>/dev/null || true
  for i in "${!SIDES[@]}"; do
    CPU[i]=$((${CPU[i]:-0} + $(cpu_ticks "${SIDES[i]}") - before[i]))
  done
  # The server ends after its one test; one whose client never reached it
  # would wait forever.
  for _ in $(seq 40); do
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  stop "$spid"
  local bytes
  read -r MBPS bytes < <(/usr/bin/python3 -c '
import json,sys
try:
    r=json.load(open(sys.argv[1]))["end"]["sum_received"]
    print("%.0f %d" % (r["bits_per_second"]/1e6, r["bytes"]))
except Exception:
    print("n/a 0")' "$WORK/iperf.json")
  BYTES=$((BYTES + bytes))
}

# tunnel_ready ADDR: whether ADDR answers pings from the client namespace
# within 10 s (the first one starts the handshake).
tunnel_ready() {
  for _ in $(seq 10); do
    ip netns exec "$CLIENT_NS" ping -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
  done
  return 1
}

COST=""
row() { printf '%-42s %8s %8s %8s %8s\n' "$@"; }
cost_row() { printf '%-42s %-22s %8s %8s %9s %8s\n' "$@"; }

# suite NAME ADDR: the four runs of a set-up whose SIDES are running (none
# for the bare veth): 1 and 4 streams, A->B and B->A. Prints the throughput
# row and keeps the sides' cost rows in COST.
suite() {
  local name=$1 addr=$2 i
  CPU=()
  BYTES=0
  if [ ${#SIDES[@]} -gt 0 ]; then
    anon_sampler "$WORK/anon.$STEP" "${SIDES[@]}" &
    SAMPLER=$!
  fi
  if ! tunnel_ready "$addr"; then
    row "$name" "no tunnel" - - -
    return 0
  fi
  local r=()
  measure "$addr"; r+=("$MBPS")
  measure "$addr" -P 4; r+=("$MBPS")
  measure "$addr" -R; r+=("$MBPS")
  measure "$addr" -P 4 -R; r+=("$MBPS")
  row "$name" "${r[@]}"
  [ ${#SIDES[@]} -gt 0 ] || return 0
  # Memory at the end of the load, with the sampler's peak complete.
  stop "$SAMPLER"
  SAMPLER=""
  local cpu mem
  for i in "${!SIDES[@]}"; do
    cpu=$(awk -v t="${CPU[i]}" -v hz="$TICK" -v b="$BYTES" \
      'BEGIN { if (b > 0) printf "%.2f", t / hz / (b / 1e9); else print "-" }')
    mem=$(mem_of "${SIDES[i]}" "$WORK/anon.$STEP")
    # shellcheck disable=SC2086 # three fields
    COST+=$(cost_row "$name" "${SIDE_NAMES[i]}" "$cpu" $mem)$'\n'
    [ "$i" -gt 0 ] || name=""
  done
}

start_go() {  # ns ifname binary: sets STARTED
  rm -f "/run/wireguard/$2.sock"
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 "$3" -f "$2" >"$WORK/$2.log" 2>&1 &
  STARTED=$!
  PIDS="$PIDS $STARTED"
  # Up to 30 s: a loaded machine stretches the start.
  for _ in $(seq 600); do
    [ -S "/run/wireguard/$2.sock" ] && return 0
    kill -0 "$STARTED" 2>/dev/null || break
    sleep 0.05
  done
  echo "wireguard-go $2 did not come up:" >&2
  cat "$WORK/$2.log" >&2
  exit 1
}

config_go() {  # ns ifname key port peerpub peer_endpoint peer_allowed addr
  ip netns exec "$1" wg set "$2" private-key "$3" listen-port "$4" peer "$5" endpoint "$6" allowed-ips "$7"
  ip -n "$1" addr add "$8" dev "$2"
  ip -n "$1" link set "$2" up
}

start_ours() {  # ns name key peerpub peer_endpoint peer_allowed addr: sets STARTED
  local ns=$1 name=$2
  {
    echo "private_key=$(b64hex "$3")"
    echo "listen_port=51820"
    echo "public_key=$(b64hex "$4")"
    echo "endpoint=$5"
    echo "allowed_ip=$6"
  } >"$WORK/$name.uapi"
  own_wg_dir ip netns exec "$ns" "$WGBENCH" 1420 <"$WORK/$name.uapi" >"$WORK/$name.log" 2>&1 &
  STARTED=$!
  PIDS="$PIDS $STARTED"
  local up=0
  for _ in $(seq 600); do
    grep -q '^up$' "$WORK/$name.log" 2>/dev/null && { up=1; break; }
    kill -0 "$STARTED" 2>/dev/null || break
    sleep 0.05
  done
  if [ $up = 0 ]; then
    echo "wgbench in $ns did not come up:" >&2
    cat "$WORK/$name.log" >&2
    exit 1
  fi
  ip -n "$ns" addr add "$7" dev kettun
  ip -n "$ns" link set kettun up
}

# The header comes with the bare veth, the ceiling: runs of SETUPS=ours
# alone compare builds, whose cipher is the same.
if want veth; then
  cipher=$(openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds 2 2>/dev/null |
    awk 'tolower($1) == "chacha20-poly1305" { v = $NF; sub(/k$/, "", v); printf "%.2f", v * 1000 / 1e9 }')
  # The same cipher as the engine calls it, a nonce, a one-time key and a tag
  # for every 1420-byte packet: what the data path pays.
  sealed=$("$WGBENCH" cipher 1420 </dev/null 2>/dev/null || true)
  echo "$(nproc) cores; ChaCha20-Poly1305 (OpenSSL, one core, 1420 bytes): ${cipher:-?} GB/s streamed, ${sealed:-?} GB/s sealed packet by packet"
  cost() { awk -v r="$1" 'BEGIN { if (r > 0) printf "%.2f", 1 / r; else print "?" }'; }
  echo "the cipher alone: $(cost "${cipher:-0}") CPU s/GB streamed, $(cost "${sealed:-0}") packet by packet"
fi
echo "TCP throughput in Mbit/s over ${DURATION}s per run (iperf3)"
row "set-up (A <-> B)" "A->B x1" "A->B x4" "B->A x1" "B->A x4"

if want veth; then
  fresh_pair
  SIDES=() SIDE_NAMES=()
  suite "veth, no tunnel" 10.66.0.2
fi

PEERS_GO=""
want go && PEERS_GO=$PEERS
for peer in $PEERS_GO; do
  pname=${peer%%=*} pbin=${peer#*=}
  go="wireguard-go $pname"
  fresh_pair
  start_go "$NA" "gA$tag" "$pbin"; GA=$STARTED
  start_go "$NB" "gB$tag" "$pbin"; GB=$STARTED
  config_go "$NA" "gA$tag" "$WORK/a.key" 51820 "$PB" 10.66.0.2:51820 10.67.0.2/32 10.67.0.1/24
  config_go "$NB" "gB$tag" "$WORK/b.key" 51820 "$PA" 10.66.0.1:51820 10.67.0.1/32 10.67.0.2/24
  SIDES=("$GA" "$GB") SIDE_NAMES=("A $go" "B $go")
  suite "$go <-> $go" 10.67.0.2

  fresh_pair
  start_go "$NB" "gB$tag" "$pbin"; GB=$STARTED
  config_go "$NB" "gB$tag" "$WORK/b.key" 51820 "$PA" 10.66.0.1:51820 10.67.0.1/32 10.67.0.2/24
  start_ours "$NA" ours "$KA" "$PB" 10.66.0.2:51820 10.67.0.2/32 10.67.0.1/24; OA=$STARTED
  SIDES=("$OA" "$GB") SIDE_NAMES=("A wgbench" "B $go")
  suite "wgbench <-> $go" 10.67.0.2
done

if want ours; then
  fresh_pair
  start_ours "$NA" ours "$KA" "$PB" 10.66.0.2:51820 10.67.0.2/32 10.67.0.1/24; OA=$STARTED
  start_ours "$NB" theirs "$KB" "$PA" 10.66.0.1:51820 10.67.0.1/32 10.67.0.2/24; OB=$STARTED
  SIDES=("$OA" "$OB") SIDE_NAMES=("A wgbench" "B wgbench")
  suite "wgbench <-> wgbench" 10.67.0.2
fi

if [ -n "$KETCTL" ] && want lab; then
  for peer in $PEERS; do
    pname=${peer%%=*}
    go="wireguard-go $pname"
    teardown
    export LAB_WIREGUARD_GO=${peer#*=}
    if shipped_up "$KETCTL"; then
      CLIENT_NS=$LAB_ROUTER_NS SERVER_NS=$LAB_WAN_NS
      SIDES=("$SHIPPED" "$LAB_PEER") SIDE_NAMES=("A ketctl" "B $go")
      suite "ketctl (lab) <-> $go" 10.77.0.1
    else
      row "ketctl (lab) <-> $go" "no tunnel" - - -
    fi
  done
fi

echo
echo "cost per process over the four runs of its set-up: CPU seconds per GB received;"
echo "peak resident (VmHWM), peak anonymous (RssAnon) and private memory in MB"
cost_row "set-up (A <-> B)" "side" "CPU s/GB" "VmHWM" "peak anon" "private"
printf '%s' "$COST"
