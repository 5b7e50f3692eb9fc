# shellcheck shell=bash
# Helpers of the benchmarks' run.sh scripts, sourced by them.
#
#   cpu_ticks PID          user + system CPU time of a process (all its
#                          threads, dead ones too), in clock ticks of TICK Hz
#   cpu_ns PID             time on a CPU of a process's live threads, in ns
#   anon_sampler FILE PID… samples the processes' RssAnon in the background
#   mem_of PID FILE        "VmHWM peak-anon private" of a process, MB
#   own_wg_dir CMD…        runs CMD with a WireGuard socket directory of its own
#   shipped_up / _down     the shipped ketctl, connected in the lab
#   stop PID…              ends processes and waits until they are gone

# shellcheck disable=SC2034 # for the scripts that source this file
TICK=$(getconf CLK_TCK)
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# utime and stime are the 14th and 15th fields of the stat line, counted
# from the pid; the fields are taken after the command name, which may hold
# spaces and parentheses.
cpu_ticks() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || { echo 0; return; }
  line=${line##*) }
  # shellcheck disable=SC2086 # the fields, split
  set -- $line
  echo $((${12} + ${13}))
}

# The scheduler's own sum per thread (the first field of schedstat), exact
# to the nanosecond where the tick-sampled utime and stime are not: a
# forwarder at 50 queries/s spends a few clock ticks in ten seconds. Threads
# that ended are not counted; 0 without schedstat.
cpu_ns() {
  local f sum=0 ns _
  for f in /proc/"$1"/task/*/schedstat; do
    read -r ns _ 2>/dev/null <"$f" || continue
    sum=$((sum + ns))
  done
  echo "$sum"
}

# anon_sampler FILE PID...: keeps, in FILE, one line "PID kB" per process
# with the highest RssAnon seen, sampling every 0.2 s until killed. Shell
# built-ins only: a sampler that forks awk and sleep several times a second
# adds latency to what it measures on a two-core machine. Start it with &
# from the main shell and end it with stop.
anon_sampler() {
  local file=$1 p k v _ out
  shift
  local -A peak=()
  # The file is complete whenever stop ends the sampler.
  trap 'exit 0' TERM
  exec 3<> <(:)
  while :; do
    out=""
    for p in "$@"; do
      v=0
      if [ -r "/proc/$p/status" ]; then
        while read -r k v _; do
          [ "$k" = RssAnon: ] && break
          v=0
        done 2>/dev/null <"/proc/$p/status" || v=0
      fi
      [ "${v:-0}" -gt "${peak[$p]:-0}" ] && peak[$p]=$v
      out+="$p ${peak[$p]:-0}"$'\n'
    done
    printf '%s' "$out" >"$file"
    read -r -t 0.2 -u 3 _ || true
  done
}

# mem_of PID FILE: "VmHWM peak-anon private" in MB with one decimal, read
# now (so while the process is still under its load or just after): VmHWM,
# the kernel's high-water mark of the resident set; the highest RssAnon of
# the sampler's FILE or now; Private_Clean + Private_Dirty of smaps_rollup,
# the pages no other process maps. "-" for what cannot be read.
mem_of() {
  local pid=$1 file=$2 sampled=0 p v
  [ -r "/proc/$pid/status" ] || { echo "- - -"; return; }
  if [ -r "$file" ]; then
    while read -r p v; do [ "$p" = "$pid" ] && sampled=$v; done <"$file"
  fi
  awk -v s="$sampled" '
    FILENAME ~ /status$/ && /^VmHWM:/ { hwm = $2 }
    FILENAME ~ /status$/ && /^RssAnon:/ { anon = $2 }
    FILENAME ~ /smaps_rollup$/ && /^Private_(Clean|Dirty):/ { priv += $2; seen = 1 }
    END {
      if (s > anon) anon = s
      if (hwm == "") { print "- - -"; exit }
      printf "%.1f %.1f %s\n", hwm / 1024, anon / 1024, seen ? sprintf("%.1f", priv / 1024) : "-"
    }' "/proc/$pid/status" "/proc/$pid/smaps_rollup" 2>/dev/null || true
}

# stop PID...: SIGTERM, then waits until each is gone (SIGKILL after 5 s).
# Works for processes that are not this shell's children too, which `wait`
# cannot wait for; the shell's own children are reaped as well.
stop() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    if ! gone_within "$p" 100; then
      kill -KILL "$p" 2>/dev/null || true
      gone_within "$p" 100 || echo "process $p does not end" >&2
    fi
    wait "$p" 2>/dev/null || true
  done
}

# gone_within PID TRIES: whether the process is gone, or a zombie that no
# longer holds its sockets, within TRIES checks 0.05 s apart.
gone_within() {
  local state
  for _ in $(seq "$2"); do
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    case $state in "" | Z) return 0 ;; esac
    sleep 0.05
  done
  return 1
}

# own_wg_dir CMD... &: runs CMD in a mount namespace of its own with an
# empty /run/wireguard. Our engine's control socket, kettun.sock, then
# neither meets nor hides the socket of a device named kettun elsewhere on
# the machine (a running ketctl, a second engine of the benchmark). Only as
# a background job: it execs, so that $! is CMD's own pid.
own_wg_dir() {
  mkdir -p /run/wireguard
  # shellcheck disable=SC2016 # for the inner shell
  exec unshare -m --propagation private sh -c \
    'mount -t tmpfs -o mode=0700 ketbench /run/wireguard && exec "$@"' sh "$@"
}

# shipped_up KETCTL: brings up a lab of its own (lab/lab.sh: a router and a
# wan namespace, the provisioning service, unbound serving DoH on
# 10.99.0.53:443, a wireguard-go peer on 10.99.0.1:51820 with the listed
# network 10.77.0.0/24 behind it) and runs `ketctl connect` in the router
# namespace, as an operator does. Sets SHIPPED (ketctl's pid), LAB_PEER (the
# wireguard-go peer's), LAB_RESOLVER (unbound's), LAB_ROUTER_NS and
# LAB_WAN_NS. Returns 1, with the reason on standard error, when ketctl does
# not come up.
shipped_up() {
  SHIPPED_KETCTL=$1
  LAB=$BENCH_ROOT/lab/lab.sh
  export LAB_ID=b$$
  export LAB_DIR=${WORK:?}/lab
  eval "$("$LAB" env)"  # LAB_DIR, LAB_ROUTER_NS, LAB_WAN_NS, LAB_SERVER, LAB_USER, ...
  "$LAB" up >"$WORK/lab-up.log" 2>&1 || { cat "$WORK/lab-up.log" >&2; return 1; }
  # shellcheck disable=SC2153 # set by the eval above
  own_wg_dir "$LAB" router "$SHIPPED_KETCTL" connect "$LAB_SERVER" "$LAB_USER" "$LAB_PASSWORD" \
    >"$WORK/ketctl.log" 2>&1 &
  SHIPPED=$!
  for _ in $(seq 300); do
    [ -s "$LAB_DIR/run/daemon.pid" ] && break
    kill -0 "$SHIPPED" 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2034 # for the scripts that source this file
  LAB_PEER=$(cat "$LAB_DIR/wgpeer.pid") LAB_RESOLVER=$(cat "$LAB_DIR/doh.pid")
  if [ ! -s "$LAB_DIR/run/daemon.pid" ]; then
    echo "ketctl connect did not come up:" >&2
    cat "$WORK/ketctl.log" >&2
    return 1
  fi
}

# shipped_down: `ketctl disconnect`, waits for the connected ketctl to end,
# and removes the lab.
shipped_down() {
  [ -n "${LAB:-}" ] || return 0
  if [ -n "${SHIPPED:-}" ]; then
    "$LAB" router "$SHIPPED_KETCTL" disconnect >/dev/null 2>&1 || true
    stop "$SHIPPED"
    SHIPPED=""
  fi
  "$LAB" down >/dev/null 2>&1 || true
  LAB=""
}
