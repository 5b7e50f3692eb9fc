#!/bin/sh
# The LuCI app's backend, the rpcd plugin luci.ketctl, called as LuCI and
# scripts call it: through a stand-in of ubus and rpcd (testing/ubus.py)
# that runs the plugin as rpcd does and applies the app's ACL to LuCI
# sessions. The router's programs the plugin reads (uci, ipset, iptables,
# ip, logread) and the init script are stand-ins that log their arguments
# and answer from files in a temporary directory.
#
# status is asked with the instance up, stopped cleanly, crashed (its file
# left with a dead pid), hung (a live pid that no longer writes), with an
# unreadable file, and on a router where ketctl was never configured; then
# start, stop and restart, and who may call what.
set -u
here=$(cd "$(dirname "$0")" && pwd)
app=$here/luci-app-ketctl
T=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-luci.XXXXXX") && [ -d "$T" ] || exit 1
trap 'rm -rf "$T"' EXIT
trap 'exit 1' INT TERM

# shellcheck source-path=SCRIPTDIR source=testing/expect.sh
. "$here/testing/expect.sh"

mkdir -p "$T/bin" "$T/uci" "$T/run" "$T/router" "$T/dnsmasq.d"
# The interpreter itself, not a wrapper that picks one on every call.
py=$(python3 -c 'import sys; print(sys.executable)')
cat >"$T/bin/uci" <<EOF
#!/bin/sh
exec "$py" -S "$here/testing/uci.py" "\$@"
EOF
# ipset, iptables, ip, logread: what $T/router holds, as the real ones
# print it.
cat >"$T/bin/ipset" <<EOF
#!/bin/sh
echo "ipset \$*" >>"$T/calls.log"
[ "\$*" = "list -t ketctl" ] && [ -f "$T/router/set" ] || { echo "ipset v7.17: The set with the given name does not exist" >&2; exit 1; }
printf 'Name: ketctl\nType: hash:net\nNumber of entries: %s\n' "\$(cat "$T/router/set")"
EOF
cat >"$T/bin/iptables" <<EOF
#!/bin/sh
echo "iptables \$*" >>"$T/calls.log"
[ "\$*" = "-t mangle -S KETCTL_MARK" ] && [ -f "$T/router/chain" ] || { echo "iptables: No chain/target/match by that name." >&2; exit 1; }
echo "-N KETCTL_MARK"
EOF
cat >"$T/bin/ip" <<EOF
#!/bin/sh
echo "ip \$*" >>"$T/calls.log"
case "\$*" in
  "rule show pref 101") [ -f "$T/router/rule" ] && echo "101:	from all fwmark 0xca6c lookup 51820" ;;
  "route show table 51820") [ -f "$T/router/route" ] && echo "default dev kettun scope link" ;;
  *) exit 1 ;;
esac
exit 0
EOF
cat >"$T/bin/logread" <<EOF
#!/bin/sh
echo "logread \$*" >>"$T/calls.log"
[ "\$*" = "-e ketctl" ] || exit 1
cat "$T/router/syslog" 2>/dev/null
EOF
cat >"$T/bin/ubus" <<EOF
#!/bin/sh
exec "$py" "$here/testing/ubus.py" "\$@"
EOF
cat >"$T/init" <<EOF
#!/bin/sh
echo "init \$*" >>"$T/calls.log"
echo "output an rpcd reply must not carry"
exit "\$(cat "$T/init_rc" 2>/dev/null || echo 0)"
EOF
chmod +x "$T/bin/uci" "$T/bin/ipset" "$T/bin/iptables" "$T/bin/ip" "$T/bin/logread" "$T/bin/ubus" "$T/init"

export HARNESS="$T" UCI_DIR="$T/uci" PATH="$T/bin:$PATH"
export RPCD_PLUGINS="$app/root/usr/libexec/rpcd" RPCD_ACL="$app/root/usr/share/rpcd/acl.d"
export KETCTL_RUN_DIR="$T/run" KETCTL_INIT="$T/init" KETCTL_DNSMASQ_CONFDIR="$T/dnsmasq.d"
# The clock the plugin reads; the instance's file is written relative to it.
now=1765950000
export KETCTL_NOW=$now
password='pa"ss\word-7f3a'

uci set ketctl.main=ketctl
uci commit

# A pid that is certainly dead: a child of ours, ended and reaped.
true &
dead_pid=$!
wait "$dead_pid"
# A pid that is certainly alive: this shell.
live_pid=$$

# status_file PID WRITTEN_AT ERROR: the instance's status.json, as it
# writes it.
status_file() {
  cat >"$T/run/status.json" <<EOF
{"version":1,"pid":$1,"written_at":$2,"started_at":$((now - 7200)),"origin":"connect",
 "tunnel":{"state":"up","endpoint":"198.51.100.7:51820","latest_handshake":$((now - 12)),"rx_bytes":1572864,"tx_bytes":2048},
 "dns":{"url":"https://doh.example/dns-query","address":"10.99.0.53","protocol":"HTTP/2","connected":true,"answered":40,"failed":1,"timed_out":0,"mean_latency_ms":23.5,"last_answer_at":$((now - 3)),"ready":true},
 "last_error":{"message":"$3","at":$((now - 30))}}
EOF
}

# configure yes|no ENABLED
configure() {
  if [ "$1" = yes ]; then
    uci set ketctl.main.server=vpn.example.net
    uci set ketctl.main.username=router1
    uci set ketctl.main.password="$password"
  else
    for o in server username password; do uci -q delete "ketctl.main.$o"; done
  fi
  uci set ketctl.main.enabled="$2"
  uci commit
}

# router up|down: the routing state and dnsmasq drop-in of a running tunnel.
router() {
  rm -f "$T/router/set" "$T/router/chain" "$T/router/rule" "$T/router/route" "$T/dnsmasq.d/ketctl.conf"
  if [ "$1" = up ]; then
    echo 3 >"$T/router/set"
    touch "$T/router/chain" "$T/router/rule" "$T/router/route"
    echo "server=127.0.0.1#15353" >"$T/dnsmasq.d/ketctl.conf"
  fi
}

# check NAME REPLY 'KEY=VALUE & ...': each field holds in the reply (dotted
# keys into it, values as JSON).
check() {
  got=$(printf '%s' "$2" | "$py" -c '
import json, sys
reply = json.load(sys.stdin)
for want in sys.argv[1].split(" & "):
    key, _, value = want.partition("=")
    v = reply
    for k in key.split("."):
        v = v.get(k) if isinstance(v, dict) else None
    if v != json.loads(value):
        print("%s: want %s, got %s" % (key, value, json.dumps(v)))
' "$3" 2>&1)
  expect "$1" "" "$got"
}

# --- status: one case a line --------------------------------------------
# name | configured | enabled | router | status.json: "PID AGE [ERROR]",
# none or bad | system log | the fields expected, joined by " & "
dropin="\"$T/dnsmasq.d/ketctl.conf\""
while IFS='|' read -r name conf enabled routing file syslog want; do
  [ -n "$name" ] || continue
  configure "$conf" "$enabled"
  router "$routing"
  rm -f "$T/run/status.json"
  case $file in
    none) ;;
    bad) echo '{"version":2,"pid":1}' >"$T/run/status.json" ;;
    *)
      pid=${file%% *}
      rest=${file#* }
      age=${rest%% *}
      err=${rest#"$age"}
      err=${err# }
      [ "$pid" = live ] && pid=$live_pid
      [ "$pid" = dead ] && pid=$dead_pid
      status_file "$pid" "$((now - age))" "$err"
      ;;
  esac
  printf '%s\n' "$syslog" | sed '/^$/d' >"$T/router/syslog"
  reply=$(ubus call luci.ketctl status) || fail "$name: ubus call failed"
  case $reply in *word-7f3a* | *'"password"'*) fail "$name: the password is in the reply" ;; esac
  check "$name" "$reply" "$want"
  if [ -f "$T/run/status.json" ] && [ "$file" != bad ]; then
    same=$(printf '%s' "$reply" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["instance"] == json.load(open(sys.argv[1])))' "$T/run/status.json")
    expect "$name: instance is the instance's own file" "True" "$same"
  fi
done <<EOF
never configured|no|0|down|none||schema=1 & now=$now & state="stopped" & running=false & status_age=null & enabled=false & configured=false & server="" & instance=null & routing.set_entries=null & routing.mark_chain=false & routing.rule=false & routing.route=false & dns.switched=false & dns.file="" & service_error=null
up|yes|1|up|live 1|ketctl: tunnel is up (connect, pid 9)|state="running" & running=true & status_age=1 & enabled=true & configured=true & server="vpn.example.net" & instance.tunnel.state="up" & routing.set_entries=3 & routing.mark_chain=true & routing.rule=true & routing.route=true & dns.switched=true & dns.file=$dropin & service_error=null
up, file just written|yes|1|up|live 0|ketctl: connect failed (exit status 1)|state="running" & status_age=0 & service_error="ketctl: connect failed (exit status 1)"
up at the limit of freshness|yes|1|up|live 5|ketctl: tunnel is up (connect, pid 9)|state="running" & status_age=5
stopped|yes|1|down|none|ketctl: connect failed (exit status 1)|state="stopped" & running=false & instance=null & enabled=true & configured=true & routing.set_entries=null & dns.switched=false & service_error="ketctl: connect failed (exit status 1)"
stopped, disabled|yes|0|down|none||state="stopped" & enabled=false & configured=true & service_error=null
crashed|yes|1|up|dead 40 login: \"expired\"|ketctl: instance 9 did not stop; killing it|state="crashed" & running=false & status_age=40 & instance.last_error.message="login: \"expired\"" & routing.set_entries=3 & service_error="ketctl: instance 9 did not stop; killing it"
hung|yes|1|up|live 6|ketctl: tunnel is up (connect, pid 9)|state="stopped" & running=false & status_age=6
unreadable file|yes|1|down|bad||state="stopped" & instance=null & status_age=null
EOF

# No logread on the router: no service error, and nothing else changes.
mkdir -p "$T/nologread"
for p in uci ipset iptables ip ubus; do ln -s "$T/bin/$p" "$T/nologread/$p"; done
configure yes 1
rm -f "$T/run/status.json"
reply=$(PATH="$T/nologread:/usr/bin:/bin" ubus call luci.ketctl status) || fail "no logread: ubus call failed"
check "no logread" "$reply" 'state="stopped" & service_error=null'

# 24.10: the drop-in is in the instance's own conf-dir, which the service
# records in dns.switch.
configure yes 1
router up
rm -f "$T/dnsmasq.d/ketctl.conf"
mkdir -p "$T/dnsmasq.cfg01411c.d"
echo "server=127.0.0.1#15353" >"$T/dnsmasq.cfg01411c.d/ketctl.conf"
printf '%s 123\n%s\n' "$live_pid" "$T/dnsmasq.cfg01411c.d/ketctl.conf" >"$T/run/dns.switch"
reply=$(ubus call luci.ketctl status) || fail "24.10 drop-in: ubus call failed"
check "24.10 drop-in" "$reply" "dns.switched=true & dns.file=\"$T/dnsmasq.cfg01411c.d/ketctl.conf\""
rm -f "$T/run/dns.switch"

# The plugin only reads: the router's programs were asked nothing else.
bad_calls=$(grep -vxE 'ipset list -t ketctl|iptables -t mangle -S KETCTL_MARK|ip rule show pref 101|ip route show table 51820|logread -e ketctl' "$T/calls.log")
expect "router programs called by status" "" "$bad_calls"

# --- start, stop, restart -----------------------------------------------
while IFS='|' read -r method rc; do
  : >"$T/calls.log"
  echo "$rc" >"$T/init_rc"
  reply=$(ubus call luci.ketctl "$method") || fail "$method: ubus call failed"
  check "$method, exit status $rc" "$reply" "code=$rc"
  expect "$method runs the init script" "init $method" "$(cat "$T/calls.log")"
done <<EOF
start|0
stop|0
restart|0
start|1
EOF
rm -f "$T/init_rc"

# --- who may call what ----------------------------------------------------
ubus list luci.ketctl >"$T/list" || fail "ubus list"
expect "methods" '"restart":{} "start":{} "status":{} "stop":{}' "$(sed -n 's/^\t//p' "$T/list" | sort | tr '\n' ' ' | sed 's/ $//')"
ubus call luci.ketctl reboot 2>/dev/null
expect "unknown method" 3 "$?"
# session's ACL groups | method | ubus exit status
while IFS='|' read -r acl method want; do
  : >"$T/calls.log"
  UBUS_SESSION_ACL=$acl ubus call luci.ketctl "$method" >/dev/null 2>&1
  expect "session $acl calls $method" "$want" "$?"
  [ "$want" = 6 ] && expect "session $acl: $method did not run" "" "$(grep '^init' "$T/calls.log")"
done <<EOF
luci-app-ketctl:read|status|0
luci-app-ketctl:read|restart|6
luci-app-ketctl:write|status|0
luci-app-ketctl:write|stop|0
luci-app-ketctl:write|start|0
luci-base:write|status|6
luci-base:write|start|6
EOF

# The ACL itself: its own object and configuration only; no files, no
# commands.
acl=$("$py" -c '
import json, sys
acl = json.load(open(sys.argv[1]))
print(sorted(acl))
g = acl["luci-app-ketctl"]
for level in ("read", "write"):
    print(level, sorted(g[level]), g[level].get("ubus"), g[level].get("uci"))
' "$RPCD_ACL/luci-app-ketctl.json")
expect "ACL" "['luci-app-ketctl']
read ['ubus', 'uci'] {'luci.ketctl': ['status']} ['ketctl']
write ['ubus', 'uci'] {'luci.ketctl': ['start', 'stop', 'restart']} ['ketctl']" "$acl"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "luci backend: all checks passed"
