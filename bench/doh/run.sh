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
#   - limit:   the resolver's own plain UDP port.
# Each is driven at a fixed rate (RATE queries/s) and at full rate (dnsperf
# with 100 queries outstanding) for DURATION seconds. Printed per run:
# queries/s, mean and 99th-percentile latency, lost queries, and the CPU time
# of the process under test per answered query. Then bursts: 300 queries
# with 1 to 300 outstanding at once, lost queries per forwarder and resolver
# (none may be lost). Last, the peak memory of both forwarders, as VmHWM
# (resident, with the shared library pages that other processes share too)
# and as the peak of their private anonymous memory (RssAnon, sampled every
# 0.1 s), and our exit status on SIGTERM.
#
# Run as root: ./run.sh path/to/dohbench   (DURATION=10 RATE=5000)
# dohbench should come from a release build without sanitizers.
set -eu

DOHBENCH=${1:-${DOHBENCH:-}}
DURATION=${DURATION:-10}
RATE=${RATE:-5000}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
if [ -z "$DOHBENCH" ] || [ ! -x "$DOHBENCH" ]; then
  echo "usage: $0 path/to/dohbench" >&2
  exit 2
fi
for tool in ip unbound kresd dnsdist dnsperf dig; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

NS=dohb$$
NSR=dohr$$
WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "$NSR" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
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

DOH_PORT=8443 UDP_PORT=5300 DNSDIST_PORT=5301 OUR_PORT=15353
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
ip netns exec "$NS" "$DOHBENCH" 127.0.0.1:$OUR_KNOT_PORT \
  "https://$RES:$KNOT_DOH_PORT/dns-query" "$WORK/knot/ca.pem" &
OURS_KNOT=$!
PIDS="$PIDS $OURS_KNOT"

for port in $DNSDIST_PORT $OUR_PORT $OUR_KNOT_PORT; do
  ok=0
  for _ in $(seq 100); do
    if in_ns dig +time=1 +tries=1 +short @127.0.0.1 -p "$port" www.example.lab 2>/dev/null |
      grep -q 192.0.2.1; then ok=1; break; fi
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "no answer on port $port" >&2; exit 1; }
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)

# measure NAME SERVER PORT PID QUERIES [dnsperf options]: one dnsperf run,
# one result line.
measure() {
  local name=$1 server=$2 port=$3 pid=$4 queries=$5
  shift 5
  local before after
  before=$(cpu_ticks "$pid")
  in_ns dnsperf -s "$server" -p "$port" -d "$queries" -l "$DURATION" -t 2 -v "$@" \
    >"$WORK/out" 2>&1 || true
  after=$(cpu_ticks "$pid")
  grep '^> ' "$WORK/out" | awk '{print $NF}' | sort -g >"$WORK/lat"
  local answered qps mean lost p99 n
  answered=$(awk '/Queries completed:/ {print $3}' "$WORK/out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$WORK/out")
  mean=$(awk '/Average Latency/ {printf "%.3f", $4 * 1000}' "$WORK/out")
  lost=$(awk '/Queries lost:/ {print $3}' "$WORK/out")
  n=$(wc -l <"$WORK/lat")
  p99=$(awk -v n="$n" 'NR == int(n * 0.99 + 0.5) {printf "%.3f", $1 * 1000}' "$WORK/lat")
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$TICK" -v q="${answered:-0}" \
    'BEGIN { if (q > 0) printf "%.1f", t / hz * 1e6 / q; else print "-" }')
  printf '%-14s %-10s %9s %9s %9s %7s %11s\n' "$name" "$LOAD" "$qps" "$mean" "$p99" "$lost" "$cpu_us"
}

# lost_in_burst PORT OUTSTANDING: queries of the burst file left unanswered
# with that many outstanding at once.
lost_in_burst() {
  in_ns dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/burst" -n 1 -q "$2" -t 3 2>&1 |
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

# Peak private memory of both forwarders, sampled in the background with
# shell built-ins only: a sampler that forks awk and sleep ten times a second
# adds latency to what it measures on a two-core machine.
anon_of() {
  local k v _
  ANON=0
  [ -r "/proc/$1/status" ] || return 0
  while read -r k v _; do
    [ "$k" = RssAnon: ] && { ANON=$v; return 0; }
  done <"/proc/$1/status"
}
sample_anon() {
  local ours=0 dd=0
  exec 3<> <(:)
  while [ -e "/proc/$OURS" ]; do
    anon_of "$OURS" 2>/dev/null || true
    [ "$ANON" -gt "$ours" ] && ours=$ANON
    anon_of "$OURS_KNOT" 2>/dev/null || true
    [ "$ANON" -gt "$ours" ] && ours=$ANON
    anon_of "$DNSDIST" 2>/dev/null || true
    [ "$ANON" -gt "$dd" ] && dd=$ANON
    echo "$ours $dd" >"$WORK/anon"
    read -r -t 0.2 -u 3 _ || true
  done
}
sample_anon &
SAMPLER=$!
PIDS="$PIDS $SAMPLER"

printf '%-14s %-10s %9s %9s %9s %7s %11s\n' what load "q/s" "mean ms" "p99 ms" lost "cpu us/q"
for LOAD in "$RATE/s" full; do
  opts=()
  [ "$LOAD" = full ] || opts=(-Q "$RATE")
  measure ours/unbound 127.0.0.1 $OUR_PORT $OURS "$WORK/queries" "${opts[@]}"
  measure dnsdist/unbound 127.0.0.1 $DNSDIST_PORT $DNSDIST "$WORK/queries" "${opts[@]}"
  measure limit/unbound $RES $UDP_PORT $RESOLVER "$WORK/queries" "${opts[@]}"
  measure ours/knot 127.0.0.1 $OUR_KNOT_PORT $OURS_KNOT "$WORK/queries-a" "${opts[@]}"
  measure limit/knot $RES $KNOT_UDP_PORT $KNOT "$WORK/queries-a" "${opts[@]}"
done
echo "(cpu us/q: the forwarder's own CPU time per answered query; for 'limit' the resolver's)"

BURSTS="1 5 10 50 100 150 300"
printf '\nlost of 300 queries, by queries outstanding\n%-16s' outstanding
for q in $BURSTS; do printf ' %5s' "$q"; done
echo
errors_before=$(rcvbuf_errors)
for row in "ours/unbound $OUR_PORT" "ours/knot $OUR_KNOT_PORT" "dnsdist/unbound $DNSDIST_PORT"; do
  read -r name port <<<"$row"
  printf '%-16s' "$name"
  for q in $BURSTS; do printf ' %5s' "$(lost_in_burst "$port" "$q")"; done
  echo
done
echo "(kernel drops for want of buffer room: at our sockets $(socket_drops $OUR_PORT) and" \
  "$(socket_drops $OUR_KNOT_PORT), in the namespace $(($(rcvbuf_errors) - errors_before)) during the bursts)"

hwm() { awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
echo "peak memory (VmHWM): ours $(hwm $OURS) (to unbound), $(hwm $OURS_KNOT) (to knot), dnsdist $(hwm $DNSDIST)"
read -r anon_ours anon_dd <"$WORK/anon"
awk -v a="$anon_ours" -v b="$anon_dd" \
  'BEGIN { printf "peak private memory (RssAnon): ours %.1f MB, dnsdist %.1f MB\n", a / 1024, b / 1024 }'
kill -TERM $OURS
status=0
wait $OURS || status=$?
PIDS=${PIDS/ $OURS/}
echo "ours: exit status $status on SIGTERM"
