#!/bin/bash
# DNS forwarding to a DoH resolver, measured with dnsperf. Two namespaces of
# the benchmark's own joined by a veth pair, as a router and its resolver
# are joined by a link: the forwarders and dnsperf in one, the resolvers in
# the other. (Over loopback in one namespace, dnsdist's DoH client waits on
# delayed acknowledgements and manages about a tenth of its real rate.) Two
# resolvers from lab/doh-resolver.sh, each serving DoH over HTTP/2 with a
# test CA and plain UDP from local data: unbound and knot-resolver (kresd,
# doh2). Ways to ask them:
#   - ours:    dohbench (the forwarder, UDP in, DoH out), one per resolver,
#   - dnsdist: dnsdist as a UDP-to-DoH forwarder to unbound,
#   - limit:   the resolver's own plain UDP port,
#   - with KETCTL given, the shipped binary: `ketctl connect` in the lab's
#     router namespace (lab/lab.sh), its forwarder on 127.0.0.1:15353 to the
#     lab's unbound (the same resolver script) across the lab's veth.
#   - with DOHBENCH_B given, a second dohbench (another build of it) to
#     unbound, measured right after the first at every load, so that two
#     builds meet the same machine's state in alternating runs.
# Each is driven at the fixed rates of RATES (queries/s, dnsperf -Q: a
# router's rates, from a quiet home to a busy office) and at full rate
# (dnsperf with 100 queries outstanding), DURATION seconds each. Printed per
# run: queries/s, mean and 99th-percentile latency, lost queries, and the
# CPU time (on a CPU, summed over the process's threads from the
# scheduler's schedstat, over the dnsperf run only) per answered query of
# the forwarder and of the resolver behind it. Then
# bursts: 300 queries with 1 to 300 outstanding at once, lost queries per
# forwarder (none may be lost). Last, the memory of every process the
# benchmark runs, taken after the bursts: VmHWM (peak resident set, with the
# pages of shared libraries that other processes map too), the peak of
# RssAnon (anonymous resident memory, sampled every 0.2 s from the start of
# the load) and the private part (Private_Clean + Private_Dirty of
# smaps_rollup, pages no other process maps); and our exit status on SIGTERM.
# The shipped ketctl's figures are those of the whole process, its
# (idle) tunnel engine included.
#
# Run as root: ./run.sh path/to/dohbench [path/to/ketctl]
# (DURATION=10 RATES="50 500 5000"; KETCTL and DOHBENCH_B may also come from
# the environment; QUICK=1 measures only the forwarders to unbound and
# skips the bursts, for comparing builds in many short runs).
# dohbench and ketctl should come from a release build without sanitizers.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$HERE/../lib.sh"

DOHBENCH=${1:-${DOHBENCH:-}}
KETCTL=${2:-${KETCTL:-}}
DOHBENCH_B=${DOHBENCH_B:-}
DURATION=${DURATION:-10}
RATES=${RATES:-50 500 5000}
QUICK=${QUICK:-}
if [ -z "$DOHBENCH" ] || [ ! -x "$DOHBENCH" ] || { [ -n "$KETCTL" ] && [ ! -x "$KETCTL" ]; } ||
  { [ -n "$DOHBENCH_B" ] && [ ! -x "$DOHBENCH_B" ]; }; then
  echo "usage: $0 path/to/dohbench [path/to/ketctl]" >&2
  exit 2
fi
tools="ip unbound kresd dnsdist dnsperf dig nstat"
[ -z "$KETCTL" ] || tools="$tools wireguard-go wg unshare openssl /usr/bin/python3"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

NS=dohb$$
NSR=dohr$$
WORK=$(mktemp -d)
PIDS=""
SAMPLER=""
cleanup() {
  # shellcheck disable=SC2086 # lists of pids
  stop $SAMPLER $PIDS
  shipped_down
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "$NSR" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
in_ns() { ip netns exec "$NS" "$@"; }

# 198.18.0.0/15 is set aside for benchmarks (RFC 2544).
RES=198.18.0.2
ip netns add "$NS"
ip netns add "$NSR"
in_ns ip link set lo up
ip -n "$NSR" link set lo up
ip -n "$NS" link add veth0 type veth peer name veth1 netns "$NSR"
ip -n "$NS" addr add 198.18.0.1/24 dev veth0
ip -n "$NSR" addr add $RES/24 dev veth1
ip -n "$NS" link set veth0 up
ip -n "$NSR" link set veth1 up
# Started without a shell function in between: ip netns exec execs its
# command, so $! is the server's own pid.

DOH_PORT=8443 UDP_PORT=5300 DNSDIST_PORT=5301 OUR_PORT=15353 OUR_B_PORT=15355
KNOT_DOH_PORT=8444 KNOT_UDP_PORT=5302 OUR_KNOT_PORT=15354
ip netns exec "$NSR" "$ROOT/lab/doh-resolver.sh" "$WORK/resolver" $RES $DOH_PORT $UDP_PORT \
  2>/dev/null &
RESOLVER=$!
PIDS="$PIDS $RESOLVER"
DOH_SERVER=knot ip netns exec "$NSR" "$ROOT/lab/doh-resolver.sh" "$WORK/knot" $RES \
  $KNOT_DOH_PORT $KNOT_UDP_PORT 2>/dev/null &
KNOT=$!
PIDS="$PIDS $KNOT"
for port in $UDP_PORT $KNOT_UDP_PORT; do
  for _ in $(seq 100); do
    in_ns dig +time=1 +tries=1 +short @$RES -p "$port" www.example.lab 2>/dev/null |
      grep -q 192.0.2.1 && break
    sleep 0.1
  done
done
CA=$WORK/resolver/ca.pem

# A query mix over the local zone.
{
  for n in www alias mail txt; do echo "$n.example.lab A"; done
  echo "www.example.lab AAAA"
  echo "example.lab MX"
  for i in $(seq 50); do echo "h$i.example.lab A"; done
} >"$WORK/queries"
# knot-resolver answers from its hints: A records only.
{
  echo "www.example.lab A"
  for i in $(seq 50); do echo "h$i.example.lab A"; done
} >"$WORK/queries-a"
# 300 distinct queries for the bursts.
for i in $(seq 300); do echo "h$((i % 50 + 1)).example.lab A"; done >"$WORK/burst"

# dnsdist as its users set up a UDP-to-DoH forwarder: a local listener and
# a DoH backend, with its defaults otherwise (no packet cache in the default
# pool, one thread for the listener, one for outgoing DoH). The health
# check asks a name the resolver has, which only answers from local data.
cat >"$WORK/dnsdist.conf" <<EOT
setLocal("127.0.0.1:$DNSDIST_PORT")
setSecurityPollSuffix("")
newServer({address="$RES:$DOH_PORT", tls="openssl", subjectName="doh.test",
           dohPath="/dns-query", caStore="$CA", validateCertificates=true,
           checkName="www.example.lab.", name="doh"})
EOT
ip netns exec "$NS" dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" >/dev/null 2>&1 &
DNSDIST=$!
PIDS="$PIDS $DNSDIST"

ip netns exec "$NS" "$DOHBENCH" 127.0.0.1:$OUR_PORT "https://$RES:$DOH_PORT/dns-query" "$CA" &
OURS=$!
PIDS="$PIDS $OURS"
OURS_B=""
ports="$DNSDIST_PORT $OUR_PORT $OUR_KNOT_PORT"
if [ -n "$DOHBENCH_B" ]; then
  ip netns exec "$NS" "$DOHBENCH_B" 127.0.0.1:$OUR_B_PORT "https://$RES:$DOH_PORT/dns-query" "$CA" &
  OURS_B=$!
  PIDS="$PIDS $OURS_B"
  ports="$ports $OUR_B_PORT"
fi
ip netns exec "$NS" "$DOHBENCH" 127.0.0.1:$OUR_KNOT_PORT \
  "https://$RES:$KNOT_DOH_PORT/dns-query" "$WORK/knot/ca.pem" &
OURS_KNOT=$!
PIDS="$PIDS $OURS_KNOT"

for port in $ports; do
  ok=0
  for _ in $(seq 100); do
    if in_ns dig +time=1 +tries=1 +short @127.0.0.1 -p "$port" www.example.lab 2>/dev/null |
      grep -q 192.0.2.1; then ok=1; break; fi
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "no answer on port $port" >&2; exit 1; }
done

# The shipped ketctl, connected in a lab of its own.
if [ -n "$KETCTL" ]; then
  shipped_up "$KETCTL"
  ok=0
  for _ in $(seq 100); do
    if ip netns exec "$LAB_ROUTER_NS" dig +time=1 +tries=1 +short @127.0.0.1 -p 15353 \
      www.example.lab 2>/dev/null | grep -q 192.0.2.1; then ok=1; break; fi
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "no answer from ketctl's forwarder in the lab" >&2; exit 1; }
fi

# measure NAME NETNS SERVER PORT FORWARDER_PID RESOLVER_PID QUERIES [dnsperf
# options]: one dnsperf run from NETNS, one result line; FORWARDER_PID is -
# when the resolver is asked directly.
measure() {
  local name=$1 netns=$2 server=$3 port=$4 fwd=$5 res=$6 queries=$7
  shift 7
  local fwd_before=0 fwd_after=0 res_before res_after
  [ "$fwd" = - ] || fwd_before=$(cpu_ns "$fwd")
  res_before=$(cpu_ns "$res")
  ip netns exec "$netns" dnsperf -s "$server" -p "$port" -d "$queries" -l "$DURATION" -t 2 -v "$@" \
    >"$WORK/out" 2>&1 || true
  [ "$fwd" = - ] || fwd_after=$(cpu_ns "$fwd")
  res_after=$(cpu_ns "$res")
  grep '^> ' "$WORK/out" | awk '{print $NF}' | sort -g >"$WORK/lat"
  local answered qps mean lost p99 n
  answered=$(awk '/Queries completed:/ {print $3}' "$WORK/out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$WORK/out")
  mean=$(awk '/Average Latency/ {printf "%.3f", $4 * 1000}' "$WORK/out")
  lost=$(awk '/Queries lost:/ {print $3}' "$WORK/out")
  n=$(wc -l <"$WORK/lat")
  p99=$(awk -v n="$n" 'NR == int(n * 0.99 + 0.5) {printf "%.3f", $1 * 1000}' "$WORK/lat")
  local fwd_us=- res_us
  [ "$fwd" = - ] || fwd_us=$(per_query $((fwd_after - fwd_before)) "$answered")
  res_us=$(per_query $((res_after - res_before)) "$answered")
  line "$name" "$LOAD" "$qps" "$mean" "$p99" "$lost" "$fwd_us" "$res_us"
}
# per_query NS QUERIES: microseconds of CPU time per query.
per_query() {
  awk -v t="$1" -v q="${2:-0}" 'BEGIN { if (q > 0) printf "%.1f", t / 1e3 / q; else print "-" }'
}
line() { printf '%-20s %-7s %7s %8s %8s %6s %9s %9s\n' "$@"; }

# lost_in_burst NETNS PORT OUTSTANDING: queries of the burst file left
# unanswered with that many outstanding at once.
lost_in_burst() {
  ip netns exec "$1" dnsperf -s 127.0.0.1 -p "$2" -d "$WORK/burst" -n 1 -q "$3" -t 3 2>&1 |
    awk '/Queries lost:/ {print $3}'
}

# Datagrams the kernel dropped for want of room: at the listening socket on
# PORT, and in the whole namespace (dnsperf's sockets included). A loss
# that shows up here was never seen by the forwarder.
socket_drops() {
  local port
  port=$(printf ':%04X' "$1")
  # shellcheck disable=SC2016 # awk's own fields
  in_ns awk -v p="$port" 'substr($2, length($2) - 4) == p {print $NF}' /proc/net/udp
}
rcvbuf_errors() {
  in_ns nstat -az UdpRcvbufErrors | awk '/UdpRcvbufErrors/ {print $2}'
}

# Every process of the benchmark: name, pid.
PROCS=("dohbench to unbound" "$OURS" "dohbench to knot" "$OURS_KNOT" "dnsdist" "$DNSDIST"
  "unbound" "$RESOLVER" "kresd" "$KNOT")
[ -z "$OURS_B" ] || PROCS+=("dohbench B" "$OURS_B")
[ -z "$KETCTL" ] || PROCS+=("ketctl (lab)" "$SHIPPED" "unbound (lab)" "$LAB_RESOLVER")
sampled=()
for ((i = 1; i < ${#PROCS[@]}; i += 2)); do sampled+=("${PROCS[i]}"); done
anon_sampler "$WORK/anon" "${sampled[@]}" &
SAMPLER=$!

# The CPUs this script may run on, which its children inherit (taskset).
echo "cores: $(nproc) of $(nproc --all) ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))," \
  "$(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
line what load "q/s" "mean ms" "p99 ms" lost "fwd us/q" "res us/q"
loads=()
for r in $RATES; do loads+=("$r/s"); done
for LOAD in "${loads[@]}" full; do
  opts=()
  [ "$LOAD" = full ] || opts=(-Q "${LOAD%/s}")
  measure dohbench/unbound "$NS" 127.0.0.1 $OUR_PORT "$OURS" "$RESOLVER" "$WORK/queries" "${opts[@]}"
  [ -z "$OURS_B" ] ||
    measure "dohbench B/unbound" "$NS" 127.0.0.1 $OUR_B_PORT "$OURS_B" "$RESOLVER" "$WORK/queries" "${opts[@]}"
  measure dnsdist/unbound "$NS" 127.0.0.1 $DNSDIST_PORT "$DNSDIST" "$RESOLVER" "$WORK/queries" "${opts[@]}"
  [ -n "$QUICK" ] && continue
  measure limit/unbound "$NS" $RES $UDP_PORT - "$RESOLVER" "$WORK/queries" "${opts[@]}"
  measure dohbench/knot "$NS" 127.0.0.1 $OUR_KNOT_PORT "$OURS_KNOT" "$KNOT" "$WORK/queries-a" "${opts[@]}"
  measure limit/knot "$NS" $RES $KNOT_UDP_PORT - "$KNOT" "$WORK/queries-a" "${opts[@]}"
  [ -z "$KETCTL" ] ||
    measure "ketctl/unbound (lab)" "$LAB_ROUTER_NS" 127.0.0.1 15353 "$SHIPPED" "$LAB_RESOLVER" \
      "$WORK/queries" "${opts[@]}"
done
echo "(CPU time per answered query: fwd the forwarder's, res the resolver's behind it)"
[ -z "$QUICK" ] || exit 0

BURSTS="1 5 10 50 100 150 300"
printf '\nlost of 300 queries, by queries outstanding\n%-20s' outstanding
for q in $BURSTS; do printf ' %5s' "$q"; done
echo
errors_before=$(rcvbuf_errors)
rows=("dohbench/unbound $NS $OUR_PORT" "dohbench/knot $NS $OUR_KNOT_PORT" "dnsdist/unbound $NS $DNSDIST_PORT")
[ -z "$OURS_B" ] || rows+=("dohbenchB/unbound $NS $OUR_B_PORT")
[ -z "$KETCTL" ] || rows+=("ketctl/unbound(lab) $LAB_ROUTER_NS 15353")
for row in "${rows[@]}"; do
  read -r name netns port <<<"$row"
  printf '%-20s' "$name"
  for q in $BURSTS; do printf ' %5s' "$(lost_in_burst "$netns" "$port" "$q")"; done
  echo
done
echo "(kernel drops for want of buffer room: at our sockets $(socket_drops $OUR_PORT) and" \
  "$(socket_drops $OUR_KNOT_PORT), in the namespace $(($(rcvbuf_errors) - errors_before)) during the bursts)"

# With the sampler's peaks complete.
stop "$SAMPLER"
SAMPLER=""
echo
echo "memory in MB: peak resident (VmHWM), peak anonymous (RssAnon), private"
printf '%-20s %8s %9s %8s\n' process VmHWM "peak anon" private
for ((i = 0; i < ${#PROCS[@]}; i += 2)); do
  read -r hwm anon private < <(mem_of "${PROCS[i + 1]}" "$WORK/anon")
  printf '%-20s %8s %9s %8s\n' "${PROCS[i]}" "$hwm" "$anon" "$private"
done

kill -TERM $OURS
status=0
wait $OURS || status=$?
PIDS=${PIDS/ $OURS/}
echo "ours: exit status $status on SIGTERM"
