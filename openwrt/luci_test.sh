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
# unreadable file, and on a router where ketctl was never configured; the
# system log holds the service's own lines and others that only mention
# ketctl (a failed LuCI login whose user name is markup). Then the DNS
# switch record and dnsmasq's own servers, start, stop and restart,
# set_password with hostile input, and who may call what.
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
# Every argument vector of uci and jsonfilter, to show the password is in
# none of them.
cat >"$T/bin/uci" <<EOF
#!/bin/sh
printf 'uci %s\n' "\$*" >>"$T/argv.log"
exec "$py" -S "$here/testing/uci.py" "\$@"
EOF
cat >"$T/bin/jsonfilter" <<EOF
#!/bin/sh
printf 'jsonfilter %s\n' "\$*" >>"$T/argv.log"
exec "$py" -S "$here/testing/jsonfilter.py" "\$@"
EOF
# What an injected command would run.
printf '#!/bin/sh\necho "reboot $*" >>"%s/injected.log"\n' "$T" >"$T/bin/reboot"
chmod +x "$T/bin/reboot"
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
  "route show table 51820")
    [ -f "$T/router/route" ] && echo "default dev kettun scope link"
    [ -f "$T/router/guard" ] && echo "prohibit default metric 65535" ;;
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
chmod +x "$T/bin/uci" "$T/bin/jsonfilter" "$T/bin/ipset" "$T/bin/iptables" "$T/bin/ip" "$T/bin/logread" "$T/bin/ubus" "$T/init"

export HARNESS="$T" UCI_DIR="$T/uci" PATH="$T/bin:$PATH"
export RPCD_PLUGINS="$app/root/usr/libexec/rpcd" RPCD_ACL="$app/root/usr/share/rpcd/acl.d"
# The router's shell runs the plugin: busybox's ash, when there is one.
if busybox sh -c ':' 2>/dev/null; then
  export RPCD_SHELL="busybox sh"
else
  echo "SKIP: busybox is missing, the plugin runs under $(readlink -f /bin/sh)"
fi
export KETCTL_RUN_DIR="$T/run" KETCTL_INIT="$T/init" KETCTL_DNSMASQ_CONFDIR="$T/dnsmasq.d"
export KETCTL_AUTH_FILE="$T/etc/ketctl_auth"
mkdir -p "$T/etc"
# The clock the plugin reads; the instance's file is written relative to it.
now=1765950000
export KETCTL_NOW=$now
password='pa"ss\word-7f3a'

uci set ketctl.main=ketctl
uci set ketctl_auth.main=auth
uci commit
# The service's drop-in, as it writes it.
mark='# ketctl-service: DNS through ketctl while its tunnel runs (RAM only).'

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
    uci set ketctl_auth.main.password="$password"
  else
    for o in server username; do uci -q delete "ketctl.main.$o"; done
    uci -q delete ketctl_auth.main.password
  fi
  uci set ketctl.main.enabled="$2"
  uci commit
}

# router up|guard|down: the routing state and dnsmasq drop-in of a running
# tunnel, or what the guard holds between runs (its route, no tunnel's).
router() {
  rm -f "$T/router/set" "$T/router/chain" "$T/router/rule" "$T/router/route" "$T/router/guard" \
    "$T/dnsmasq.d/ketctl.conf"
  if [ "$1" = guard ]; then
    echo 3 >"$T/router/set"
    touch "$T/router/chain" "$T/router/rule" "$T/router/guard"
  fi
  if [ "$1" = up ]; then
    echo 3 >"$T/router/set"
    touch "$T/router/chain" "$T/router/rule" "$T/router/route"
    printf '%s\nserver=127.0.0.1#15353\nno-resolv\n' "$mark" >"$T/dnsmasq.d/ketctl.conf"
  fi
}

# syslog LINE...: the system log, as logread prints it.
syslog() {
  printf '%s\n' "$@" | sed '/^$/d; s/^/Sun Jan  3 22:14:18 2027 /' >"$T/router/syslog"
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
# none or bad | system log, lines joined by "~" (logread's timestamp in
# front) | the fields expected, joined by " & "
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
  # shellcheck disable=SC2086 # one line per "~"
  (set -f; IFS='~'; syslog $syslog)
  reply=$(ubus call luci.ketctl status) || fail "$name: ubus call failed"
  case $reply in *word-7f3a* | *'"password"'*) fail "$name: the password is in the reply" ;; esac
  check "$name" "$reply" "$want"
  if [ -f "$T/run/status.json" ] && [ "$file" != bad ]; then
    same=$(printf '%s' "$reply" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["instance"] == json.load(open(sys.argv[1])))' "$T/run/status.json")
    expect "$name: instance is the instance's own file" "True" "$same"
  fi
done <<EOF
never configured|no|0|down|none||schema=1 & now=$now & state="stopped" & running=false & status_age=null & enabled=false & configured=false & password_set=false & server="" & instance=null & routing.set_entries=null & routing.mark_chain=false & routing.rule=false & routing.route=false & dns.switched=false & dns.file="" & dns.files=[] & dns.owner=null & dns.owner_alive=false & dns.other_servers=0 & service_error=null
up|yes|1|up|live 1|daemon.notice ketctl[812]: tunnel is up (connect, pid 9)|state="running" & running=true & status_age=1 & enabled=true & configured=true & password_set=true & server="vpn.example.net" & instance.tunnel.state="up" & routing.set_entries=3 & routing.mark_chain=true & routing.rule=true & routing.route=true & dns.switched=true & dns.file=$dropin & dns.files=[$dropin] & service_error=null
up, file just written|yes|1|up|live 0|daemon.err ketctl[812]: connect failed (exit status 1)|state="running" & status_age=0 & service_error="Sun Jan  3 22:14:18 2027 daemon.err ketctl[812]: connect failed (exit status 1)"
up at the limit of freshness|yes|1|up|live 5|daemon.notice ketctl[812]: tunnel is up (connect, pid 9)|state="running" & status_age=5
stopped|yes|1|down|none|daemon.err ketctl[812]: connect failed (exit status 1)|state="stopped" & running=false & instance=null & enabled=true & configured=true & routing.set_entries=null & dns.switched=false & service_error="Sun Jan  3 22:14:18 2027 daemon.err ketctl[812]: connect failed (exit status 1)"
stopped, disabled|yes|0|down|none||state="stopped" & enabled=false & configured=true & service_error=null
between runs, the guard held|yes|1|guard|none||state="stopped" & routing.set_entries=3 & routing.mark_chain=true & routing.rule=true & routing.route=false
stopped after the tunnel was up|yes|1|down|none|daemon.err ketctl[812]: connect failed (exit status 1)~daemon.notice ketctl[812]: tunnel is up (connect, pid 9)|service_error=null
crashed|yes|1|up|dead 40 login: \"expired\"|daemon.err ketctl[9]: instance 9 did not stop; killing it|state="crashed" & running=false & status_age=40 & instance.last_error.message="login: \"expired\"" & routing.set_entries=3 & service_error="Sun Jan  3 22:14:18 2027 daemon.err ketctl[9]: instance 9 did not stop; killing it"
hung|yes|1|up|live 6|daemon.notice ketctl[812]: tunnel is up (connect, pid 9)|state="stopped" & running=false & status_age=6
unreadable file|yes|1|down|bad||state="stopped" & instance=null & status_age=null
a failed login with markup for a name|yes|1|down|none|authpriv.warn luci: failed login on / for ketctl <img src=x onerror=alert(1)> daemon.err ketctl[1]: fail from 192.0.2.9|state="stopped" & service_error=null
... after the service's own failure|yes|1|down|none|daemon.err ketctl[812]: connect failed (exit status 1)~authpriv.warn luci: failed login on / for ketctl <img src=x onerror=alert(1)> daemon.err ketctl[1]: fail from 192.0.2.9~daemon.err ketctlx[3]: not ours~user.err ketctl[4]: not the daemon~daemon.warn ketctl[5]: cannot do that, only a warning~daemon.err ketctl: no pid|service_error="Sun Jan  3 22:14:18 2027 daemon.err ketctl[812]: connect failed (exit status 1)"
EOF

# No logread on the router: no service error, and nothing else changes.
mkdir -p "$T/nologread"
for p in uci ipset iptables ip ubus; do ln -s "$T/bin/$p" "$T/nologread/$p"; done
configure yes 1
rm -f "$T/run/status.json"
reply=$(PATH="$T/nologread:/usr/bin:/bin" ubus call luci.ketctl status) || fail "no logread: ubus call failed"
check "no logread" "$reply" 'state="stopped" & service_error=null'

# --- the DNS switch record and dnsmasq's own servers ----------------------
# dns.switch as the service writes it: the owner (pid, start time) and the
# drop-ins, wherever each dnsmasq instance reads its conf-dir
# (/tmp/dnsmasq.<section>.d on 24.10).
configure yes 1
router down
rm -f "$T/run/status.json"
mkdir -p "$T/dnsmasq.cfg01411c.d" "$T/dnsmasq.guest.d" "$T/dir with space.d"
for d in "$T/dnsmasq.cfg01411c.d" "$T/dir with space.d"; do
  printf '%s\nserver=127.0.0.1#15353\nno-resolv\n' "$mark" >"$d/ketctl.conf"
done
# An administrator's own ketctl.conf: not the service's, whatever it says.
printf 'server=127.0.0.1#15353\n' >"$T/dnsmasq.guest.d/ketctl.conf"
# Field 22 of its stat: the 20th after the command's closing parenthesis.
live_start=$("$py" -c 'import sys; print(open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")", 1)[1].split()[19])' "$live_pid")
one="\"$T/dnsmasq.cfg01411c.d/ketctl.conf\""
spaced="\"$T/dir with space.d/ketctl.conf\""
# name | dns.switch, lines joined by "~" | dnsmasq's servers (section:server ...) | fields
while IFS='|' read -r name record servers want; do
  [ -n "$name" ] || continue
  rm -f "$T/run/dns.switch"
  # shellcheck disable=SC2086 # one line per "~"
  [ "$record" = none ] || (set -f; IFS='~'; printf '%s\n' $record) >"$T/run/dns.switch"
  uci -q delete dhcp.cfg01411c
  uci -q delete dhcp.guest
  uci -q delete dhcp.lan
  uci set dhcp.lan=dhcp
  uci add_list dhcp.lan.server=192.0.2.1
  for s in $servers; do
    uci set "dhcp.${s%%:*}=dnsmasq"
    [ "${s#*:}" = - ] || uci add_list "dhcp.${s%%:*}.server=${s#*:}"
  done
  uci commit
  reply=$(ubus call luci.ketctl status) || fail "$name: ubus call failed"
  check "$name" "$reply" "$want"
done <<EOF
record of a live owner|ketctl-dns-switch 1~owner $live_pid $live_start~file $T/dnsmasq.cfg01411c.d/ketctl.conf|cfg01411c:-|dns.switched=true & dns.file=$one & dns.files=[$one] & dns.owner=$live_pid & dns.owner_alive=true & dns.other_servers=0
two drop-ins, one path with a space|ketctl-dns-switch 1~owner $live_pid $live_start~file $T/dnsmasq.cfg01411c.d/ketctl.conf~file $T/dir with space.d/ketctl.conf|cfg01411c:-|dns.switched=true & dns.files=[$one, $spaced]
owner dead|ketctl-dns-switch 1~owner $dead_pid 4711~file $T/dnsmasq.cfg01411c.d/ketctl.conf|cfg01411c:-|dns.switched=true & dns.owner=$dead_pid & dns.owner_alive=false
owner's pid taken by another process|ketctl-dns-switch 1~owner $live_pid 1~file $T/dnsmasq.cfg01411c.d/ketctl.conf|cfg01411c:-|dns.owner=$live_pid & dns.owner_alive=false
recorded file is an administrator's|ketctl-dns-switch 1~owner $live_pid $live_start~file $T/dnsmasq.guest.d/ketctl.conf|cfg01411c:-|dns.switched=false & dns.file="" & dns.files=[]
recorded file gone|ketctl-dns-switch 1~owner $live_pid $live_start~file $T/nowhere/ketctl.conf|cfg01411c:-|dns.switched=false & dns.files=[]
a relative path is not taken|ketctl-dns-switch 1~owner $live_pid $live_start~file dnsmasq.d/ketctl.conf|cfg01411c:-|dns.switched=false
a record of another format|ketctl-dns-switch 2~owner $live_pid $live_start~file $T/dnsmasq.cfg01411c.d/ketctl.conf|cfg01411c:-|dns.switched=false & dns.owner=null
dnsmasq's own servers|ketctl-dns-switch 1~owner $live_pid $live_start~file $T/dnsmasq.cfg01411c.d/ketctl.conf|cfg01411c:1.1.1.1 cfg01411c:/lan.example/192.0.2.53|dns.switched=true & dns.other_servers=2
... of two instances, not the forwarder's own address|none|cfg01411c:9.9.9.9 cfg01411c:127.0.0.1#15353 guest:8.8.8.8|dns.switched=false & dns.other_servers=2
none but local domains and the forwarder|none|cfg01411c:/lan/ cfg01411c:/example.org/127.0.0.1#15353|dns.other_servers=0
EOF
rm -f "$T/run/dns.switch"

# No record: the drop-in where the first dnsmasq instance reads its
# conf-dir, if it is the service's.
uci set dhcp.cfg01411c=dnsmasq
uci set dhcp.cfg01411c.confdir="$T/dnsmasq.guest.d"
uci commit
reply=$(ubus call luci.ketctl status) || fail "conf-dir: ubus call failed"
check "an administrator's ketctl.conf in the conf-dir" "$reply" 'dns.switched=false & dns.file=""'
uci set dhcp.cfg01411c.confdir="$T/dnsmasq.cfg01411c.d"
uci commit
reply=$(ubus call luci.ketctl status) || fail "conf-dir: ubus call failed"
check "the service's drop-in in the conf-dir" "$reply" "dns.switched=true & dns.file=$one & dns.owner=null"
uci -q delete dhcp.cfg01411c
uci commit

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

# --- set_password -----------------------------------------------------------
# The password as JSON (python's json.dumps of a Python literal) | the code
# expected; 0 stores it exactly as given, 1 leaves the stored one as it was.
# $1 names the uci and jsonfilter the plugin meets.
long=$("$py" -c 'print("x" * 1024)')
password_cases() {
while IFS='|' read -r name literal want; do
  [ -n "$name" ] || continue
  name="$1: $name"
  configure yes 1
  : >"$T/argv.log"
  : >"$T/ubus.log"
  args=$("$py" -c 'import json, sys; print(json.dumps(eval(sys.argv[1])))' "$literal")
  given=$("$py" -c 'import json, sys; v = json.loads(sys.argv[1]).get("password"); print(v if isinstance(v, str) else "", end="")' "$args")
  reply=$(ubus call luci.ketctl set_password "$args") || fail "set_password, $name: ubus call failed"
  check "set_password, $name" "$reply" "code=$want"
  stored=$(uci -q get ketctl_auth.main.password)
  if [ "$want" = 0 ]; then
    expect "set_password, $name: stored as given" "$given" "$stored"
    expect "set_password, $name: procd told" 1 "$(grep -c 'call service event {"type":"config.change","data":{"package":"ketctl_auth"}}' "$T/ubus.log")"
    expect "set_password, $name: mode" 600 "$(stat -c %a "$KETCTL_AUTH_FILE")"
    # The password is on no command line, and status does not give it back.
    [ ${#given} -ge 3 ] && grep -qF -- "$given" "$T/argv.log" && fail "set_password, $name: the password is in an argument vector"
    reply=$(ubus call luci.ketctl status) || fail "set_password, $name: status failed"
    case $reply in *"$given"*) fail "set_password, $name: status holds the password" ;; esac
    check "set_password, $name: status" "$reply" 'password_set=true & configured=true'
  else
    expect "set_password, $name: the stored password stays" "$password" "$stored"
    printf '%s' "$reply" | grep -q '"error": *"[a-z]' || fail "set_password, $name: no error text in $reply"
  fi
  # Nothing in it ran, nor changed any other option.
  expect "set_password, $name: nothing injected" "" "$(cat "$T/injected.log" 2>/dev/null)"
  expect "set_password, $name: other options" "vpn.example.net router1 1" "$(uci get ketctl.main.server) $(uci get ketctl.main.username) $(uci get ketctl.main.enabled)"
  rm -f "$T/injected.log"
done <<EOF
plain|{"password": "s3cret"}|0
quotes and backslashes|{"password": "it's \"quoted\" \\\\back\\\\slash \\\\'"}|0
shell injection|{"password": "'; reboot; '"}|0
command substitution|{"password": "\$(reboot)\`reboot\`"}|0
uci batch injection on one line|{"password": "x' set ketctl.main.enabled='0"}|0
a dash first|{"password": "-q"}|0
not ASCII|{"password": "p\u00e4ssw\u00f6rd \u2713"}|0
1024 bytes|{"password": "$long"}|0
newline, uci batch injection|{"password": "x'\ncommit ketctl\nset ketctl.main.server='evil"}|1
a trailing newline|{"password": "abc\n"}|1
a tab|{"password": "a\tb"}|1
delete|{"password": "\x7f"}|1
1025 bytes|{"password": "${long}y"}|1
1024 characters of two bytes|{"password": "\u00e4" * 1024}|1
empty|{"password": ""}|1
a number|{"password": 1234}|1
a list|{"password": ["a"]}|1
missing|{}|1
EOF
}
password_cases stand-ins

# The same with OpenWrt's own uci and jsonfilter (../shared/openwrt built
# into $KETCTL_OPENWRT_STAGE), whose quoting is what counts on the router.
shared=${KETCTL_SHARED:-$here/../../shared}
stage=${KETCTL_OPENWRT_STAGE:-}
if [ -n "$stage" ] && [ ! -x "$stage/usr/bin/uci" ] && [ -f "$shared/openwrt/build.sh" ]; then
  STAGE=$stage JOBS=${JOBS:-2} sh "$shared/openwrt/build.sh" >"$T/stage.log" 2>&1 || { cat "$T/stage.log" >&2; fail "building OpenWrt's programs"; }
fi
if [ -n "$stage" ] && [ -x "$stage/usr/bin/uci" ] && [ -x "$stage/usr/bin/jsonpath" ]; then
  mkdir -p "$T/real/bin" "$T/real/config" "$T/real/delta"
  for c in ketctl ketctl_auth dhcp; do : >"$T/real/config/$c"; done
  chmod 600 "$T/real/config/ketctl_auth"
  cat >"$T/real/bin/uci" <<EOF
#!/bin/sh
printf 'uci %s\n' "\$*" >>"$T/argv.log"
LD_LIBRARY_PATH="$stage/usr/lib" exec "$stage/usr/bin/uci" -c "$T/real/config" -t "$T/real/delta" "\$@"
EOF
  cat >"$T/real/bin/jsonfilter" <<EOF
#!/bin/sh
printf 'jsonfilter %s\n' "\$*" >>"$T/argv.log"
LD_LIBRARY_PATH="$stage/usr/lib" exec "$stage/usr/bin/jsonpath" "\$@"
EOF
  chmod +x "$T/real/bin/uci" "$T/real/bin/jsonfilter"
  before=$failures
  PATH="$T/real/bin:$PATH" KETCTL_AUTH_FILE="$T/real/config/ketctl_auth"
  uci set ketctl.main=ketctl
  uci set ketctl_auth.main=auth
  uci commit
  password_cases "OpenWrt's uci"
  # What the service reads back, with the same uci.
  configure yes 1
  ubus call luci.ketctl set_password '{"password":"a'"'"'b\\c\"d"}' >/dev/null
  expect "OpenWrt's uci: the file holds it quoted as uci quotes" "	option password 'a'\\''b\\c\"d'" \
    "$(grep 'option password' "$T/real/config/ketctl_auth")"
  # A router that never had ketctl_auth: the file is made for uci.
  rm -f "$T/real/config/ketctl_auth"
  reply=$(ubus call luci.ketctl set_password '{"password":"first"}') || fail "OpenWrt's uci, new file: ubus call failed"
  check "OpenWrt's uci, new file" "$reply" "code=0"
  expect "OpenWrt's uci, new file: stored" "first 600" "$(uci get ketctl_auth.main.password) $(stat -c %a "$T/real/config/ketctl_auth")"
  PATH=$T/bin:${PATH#"$T/real/bin:"} KETCTL_AUTH_FILE="$T/etc/ketctl_auth"
  [ "$failures" = "$before" ] && echo "set_password under OpenWrt's own uci and jsonfilter: passed"
elif [ "${KETCTL_REQUIRE_ALL:-0}" = 1 ]; then
  fail "OpenWrt's uci and jsonfilter: no built stage (KETCTL_OPENWRT_STAGE) and no ../shared/openwrt"
else
  echo "SKIP: set_password under OpenWrt's own uci and jsonfilter (set KETCTL_OPENWRT_STAGE, with ../shared/openwrt present)"
fi

# No ketctl_auth yet (an install that never had a password): it is made,
# mode 0600.
rm -f "$T/etc/ketctl_auth"
umask 022
reply=$(ubus call luci.ketctl set_password '{"password":"first"}') || fail "set_password, new file: ubus call failed"
check "set_password, new file" "$reply" "code=0"
expect "set_password, new file: mode" 600 "$(stat -c %a "$T/etc/ketctl_auth" 2>/dev/null)"

# --- who may call what ----------------------------------------------------
ubus list luci.ketctl >"$T/list" || fail "ubus list"
expect "methods" '"restart":{} "set_password":{} "start":{} "status":{} "stop":{}' "$(sed -n 's/^\t//p' "$T/list" | sort | tr '\n' ' ' | sed 's/ $//')"
ubus call luci.ketctl reboot 2>/dev/null
expect "unknown method" 3 "$?"
# session's ACL groups | method | ubus exit status
while IFS='|' read -r acl method want; do
  : >"$T/calls.log"
  UBUS_SESSION_ACL=$acl ubus call luci.ketctl "$method" >/dev/null 2>&1
  expect "session $acl calls $method" "$want" "$?"
  [ "$want" = 6 ] && expect "session $acl: $method did not run" "" "$(grep '^init' "$T/calls.log")"
  [ "$method" = set_password ] && [ "$want" = 6 ] && expect "session $acl: the password stays" first "$(uci get ketctl_auth.main.password)"
done <<EOF
luci-app-ketctl:read|status|0
luci-app-ketctl:read|restart|6
luci-app-ketctl:read|set_password|6
luci-app-ketctl:write|status|0
luci-app-ketctl:write|set_password|0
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
write ['ubus', 'uci'] {'luci.ketctl': ['start', 'stop', 'restart', 'set_password']} ['ketctl']" "$acl"
# No grant of any group reaches the password's configuration.
expect "ketctl_auth in no ACL" "" "$(grep -l ketctl_auth "$RPCD_ACL"/*.json)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "luci backend: all checks passed"
