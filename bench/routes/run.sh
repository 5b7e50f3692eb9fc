#!/bin/bash
# Route lists at provider scale: the shipped ketctl in the lab (lab/lab.sh)
# with a provisioning service that lists N networks: 10.77.0.0/24, the
# network behind the lab's WireGuard peer, and N-1 host networks from
# 172.16.0.0 on. For each N it prints
#   - connect: seconds from `ketctl connect` to the first ping answered by
#     10.77.0.1 through the tunnel (one ping at a time from the router
#     namespace, each given 0.1 s, from ketctl's start on);
#   - daemon: the same for `ketctl daemon` from the session that connect
#     saved (connect is stopped with SIGTERM first, which keeps the session);
#   - disconnect: seconds from `ketctl disconnect` until the daemon is gone;
#   - peak RSS: VmHWM of the connect and of the daemon process, MB;
#   - entries: the set ketctl's entry count while the daemon runs;
#   - set MB: the set's kernel memory ("Size in memory" of `ipset list -t`);
#   - session MB: the size of session.json (in the run directory, RAM on a
#     router);
#   - per-entry: for N up to PER_ENTRY_MAX (10000 by default), seconds the
#     per-entry sequence takes to fill a set of the same list (`ipset create`,
#     then one `ipset add ... -exist` process per network, as ketctl runs it
#     for short lists), run by this script in the router namespace.
# The provisioning service re-reads its scenario file at each request, so
# the connect figure of a long list includes the lab service's own reading
# of the list (twice: the login and the route list).
#
# Run as root, on an idle machine, from a Release build:
#   bench/routes/run.sh build-rel/cmd/ketctl/ketctl [N...]
# (N defaults to 1 1000 10000 100000 1000000).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$HERE/../lib.sh"

KETCTL=${1:-${KETCTL:-}}
if [ -z "$KETCTL" ] || [ ! -x "$KETCTL" ]; then
  echo "usage: $0 path/to/ketctl [N...]" >&2
  exit 2
fi
KETCTL=$(cd "$(dirname "$KETCTL")" && pwd)/$(basename "$KETCTL")
shift
SIZES=${*:-1 1000 10000 100000 1000000}
PER_ENTRY_MAX=${PER_ENTRY_MAX:-10000}
for tool in ip ipset ping wireguard-go wg unshare openssl unbound /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=$(mktemp -d)
LAB=$BENCH_ROOT/lab/lab.sh
export LAB_ID=r$$
export LAB_DIR=$WORK/lab
eval "$("$LAB" env)"
PID=""

teardown() {
  if [ -n "$PID" ]; then
    "$LAB" router "$KETCTL" disconnect >/dev/null 2>&1 || true
    stop "$PID"
    PID=""
  fi
  "$LAB" down >/dev/null 2>&1 || true
}
trap 'teardown; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

"$LAB" up >"$WORK/lab-up.log" 2>&1 || { cat "$WORK/lab-up.log" >&2; exit 1; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
in_router() { ip netns exec "$LAB_ROUTER_NS" "$@"; }

# write_routes N: the provisioning service's route list, and the same list
# one network a line in $WORK/routes.txt.
write_routes() {
  /usr/bin/python3 - "$1" "$LAB_DIR/scenario.json" "$WORK/routes.txt" <<'PY'
import json, sys
n, path, txt = int(sys.argv[1]), sys.argv[2], sys.argv[3]
base = (172 << 24) | (16 << 16)
routes = ["10.77.0.0/24"] + [
    "%d.%d.%d.%d/32" % ((a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255)
    for a in range(base, base + n - 1)]
with open(path) as f:
    scenario = json.load(f)
for rule in scenario["rules"]:
    if rule.get("path") == "/cpe/getroutes" and "json" in rule:
        rule["json"] = {"routes": routes}
with open(path + ".new", "w") as f:
    json.dump(scenario, f, separators=(",", ":"))
import os
os.replace(path + ".new", path)
with open(txt, "w") as f:
    f.write("\n".join(routes) + "\n")
PY
}

# bring_up MODE ARGS...: starts ketctl, sets PID, and sets UP to the
# seconds until the first ping through the tunnel is answered. One ping
# process per try: a ping that started while its packets still left by the
# WAN keeps that flow's NAT binding, and its later packets never get
# through the tunnel.
bring_up() {
  local t0 tries=0
  t0=$(now)
  own_wg_dir "$LAB" router "$KETCTL" "$@" >>"$WORK/ketctl.log" 2>&1 &
  PID=$!
  until in_router ping -q -n -c 1 -W 0.1 10.77.0.1 >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 3000 ] || ! kill -0 "$PID" 2>/dev/null; then
      echo "ketctl $1 did not bring the tunnel up:" >&2
      cat "$WORK/ketctl.log" >&2
      exit 1
    fi
  done
  UP=$(since "$t0")
}

hwm_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

per_entry() {
  local n=$1 t0
  if [ "$n" -gt "$PER_ENTRY_MAX" ]; then
    echo "-"
    return
  fi
  t0=$(now)
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_router sh -c 'ipset create ketbench hash:net family inet -exist
    while read -r r; do ipset add ketbench "$r" -exist; done <"$1"' sh "$WORK/routes.txt"
  since "$t0"
  in_router ipset destroy ketbench
}

printf '%-9s %9s %9s %11s %15s %9s %7s %10s %10s\n' networks connect daemon disconnect \
  "peak RSS MB" entries "set MB" "session MB" per-entry
for n in $SIZES; do
  write_routes "$n"
  : >"$WORK/ketctl.log"
  bring_up connect "$LAB_SERVER" "$LAB_USER" "$LAB_PASSWORD"
  up=$UP
  rss_connect=$(hwm_mb "$PID")
  stop "$PID"  # SIGTERM: the tunnel goes, the session stays
  PID=""
  bring_up daemon
  again=$UP
  rss_daemon=$(hwm_mb "$PID")
  header=$(in_router ipset list -t ketctl)
  entries=$(awk '/^Number of entries:/ { print $4 }' <<<"$header")
  set_mb=$(awk '/^Size in memory:/ { printf "%.1f", $4 / 1048576 }' <<<"$header")
  session_mb=$(stat -c %s "$LAB_DIR/run/session.json" | awk '{ printf "%.1f", $1 / 1048576 }')
  t0=$(now)
  "$LAB" router "$KETCTL" disconnect >/dev/null 2>&1 || true
  gone_within "$PID" 600 || { echo "ketctl did not end" >&2; exit 1; }
  wait "$PID" 2>/dev/null || true
  down=$(since "$t0")
  PID=""
  printf '%-9s %9s %9s %11s %15s %9s %7s %10s %10s\n' "$n" "$up" "$again" "$down" \
    "$rss_connect/$rss_daemon" "$entries" "$set_mb" "$session_mb" "$(per_entry "$n")"
done
