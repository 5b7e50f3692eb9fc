#!/bin/sh
# The service as OpenWrt runs it, with stand-ins for what OpenWrt provides:
# /etc/rc.common and procd (testing/procd.sh: actions, instance, triggers
# as procd matches them), uci (testing/uci.py, with committed and staged
# configurations), ubus (the WAN's status) and jsonfilter
# (testing/jsonfilter.py), logger, sync, the firewall's init script,
# dnsmasq's init script as 23.05 and as 24.10 (conf-dir defaults, the
# drop-ins an instance reads), and the ketctl binary (testing/ketctl.sh: the
# same commands, arguments, files and signals, no network). The init
# script, the service script and the uci-defaults script are the package's
# own, run by busybox ash when there is one. Everything lives in a
# temporary directory; every process started is stopped by its pid.
#
# The cases, in the order a router meets them: install over an earlier
# version's DNS switch, a zone made in LuCI, install with no configuration,
# enable and start, a start that changes nothing, a change of the
# configuration, WAN events (down, update with the same and with a new
# gateway, up after down), the DNS switch (only once the forwarder
# answered, two in a row, an instance that crashes), a stop at every moment
# of the switch, disable then reboot, enabled 0 then power loss, an
# instance killed by SIGKILL and one that ignores SIGTERM, a provider that
# is not there yet, a reboot (run directory emptied, WAN late, provider
# down), a stale pid file naming another process, values that begin with
# "-", concurrent stops, several dnsmasq instances on 24.10, the migration
# at first start, and an upgrade of the binary.
set -u
here=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-service.XXXXXX")

# Every process of the test is the instance procd would run, a ketctl
# stand-in it started, or one in $T/extra.pids; all record their pids.
cleanup() {
  for pid in $(cat "$T/instance.pid" "$T/extra.pids" 2>/dev/null) $(awk '{print $2}' "$T/ketctl.log" 2>/dev/null | sort -u); do
    kill -KILL "$pid" 2>/dev/null
  done
  if [ -n "${KETCTL_KEEP_TEST_DIR:-}" ]; then echo "kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# shellcheck source-path=SCRIPTDIR source=testing/expect.sh
. "$here/testing/expect.sh"

# The shell of the scripts under test: OpenWrt's is busybox ash.
if [ -z "${KETCTL_TEST_SH:-}" ]; then
  KETCTL_TEST_SH="sh"
  busybox sh -c ':' 2>/dev/null && KETCTL_TEST_SH="busybox sh"
fi
echo "openwrt service: scripts run by $KETCTL_TEST_SH"

# --- the stand-in router ------------------------------------------------

# The stand-ins in Python run by the interpreter itself: a version manager's
# wrapper script (pyenv's shim) can take seconds a call on a busy machine.
PY=$(python3 -c 'import sys; print(sys.executable)') || PY=python3
R=$T/root # dnsmasq's /tmp and /var/etc (RAM) are below it
mkdir -p "$T/bin" "$T/uci" "$T/etc/rc.d" "$T/etc/init.d" "$T/run" "$R"
cp "$here/files/ketctl.init" "$T/etc/init.d/ketctl"
cat >"$T/bin/uci" <<EOF
#!/bin/sh
exec "$PY" -S "$here/testing/uci.py" "\$@"
EOF
cat >"$T/bin/jsonfilter" <<EOF
#!/bin/sh
exec "$PY" -S "$here/testing/jsonfilter.py" "\$@"
EOF
cat >"$T/bin/logger" <<EOF
#!/bin/sh
echo "\$*" >>"$T/syslog"
echo "syslog \$*" >>"$T/timeline.log"
EOF
cat >"$T/bin/sync" <<EOF
#!/bin/sh
echo sync >>"$T/sync.log"
EOF
# ubus: only an interface's status, from $T/ifstatus.<name> (down without).
cat >"$T/bin/ubus" <<EOF
#!/bin/sh
for a in "\$@"; do
  case \$a in
    network.interface.*) cat "$T/ifstatus.\${a#network.interface.}" 2>/dev/null || echo '{"up":false}'; exit 0 ;;
  esac
done
exit 4
EOF
# The service script as procd and the init script run it.
cat >"$T/bin/ketctl-service" <<EOF
#!/bin/sh
exec $KETCTL_TEST_SH "$here/files/ketctl.service" "\$@"
EOF
cat >"$T/firewall.init" <<EOF
#!/bin/sh
echo "\$1" >>"$T/firewall.log"
EOF
# dnsmasq's init script of a release: for each dnsmasq section that is not
# disabled, the generated configuration with its conf-dir (option confdir,
# else the release's default), and what the instance then runs with: its
# own servers and noresolv, then those of the files in its conf-dir.
dnsmasq_init() {
  {
    echo '#!/bin/sh'
    echo "# Stand-in for OpenWrt $1's /etc/init.d/dnsmasq."
    echo "R=$R H=$T"
    # shellcheck disable=SC2016 # the release's own text
    case $1 in
      23.05) echo 'default_confdir() { echo "/tmp/dnsmasq.d"; }' ;;
      *) echo 'default_confdir() { cfg=$1; echo "/tmp/dnsmasq${cfg:+.$cfg}.d"; }' ;;
    esac
    cat <<'EOF'
case ${1:-} in
  start | restart | reload | boot) ;;
  *) exit 0 ;;
esac
[ -f "$H/dnsmasq_slow" ] && sleep "$(cat "$H/dnsmasq_slow")"
for cfg in $(uci -q -X show dhcp | sed -n 's/^dhcp\.\([^.=]*\)=dnsmasq$/\1/p'); do
  get() { uci -q get "dhcp.$cfg.$1"; }
  if [ "$(get disabled)" = 1 ]; then
    rm -f "$H/dnsmasq.$cfg.now"
    continue
  fi
  dir=$(get confdir)
  [ -n "$dir" ] || dir=$(default_confdir "$cfg")
  d=$R${dir%%,*}
  mkdir -p "$d" "$R/var/etc"
  servers=$(get server)
  noresolv=0
  [ "$(get noresolv)" = 1 ] && noresolv=1
  {
    echo "# auto-generated config file from /etc/config/dhcp"
    for s in $servers; do echo "server=$s"; done
    [ "$noresolv" = 1 ] && echo no-resolv
    echo "conf-dir=$dir"
  } >"$R/var/etc/dnsmasq.conf.$cfg"
  for f in "$d"/*; do
    [ -f "$f" ] || continue
    case ${f##*/} in .* | *~) continue ;; esac
    case $dir in *,\*.conf*) case $f in *.conf) ;; *) continue ;; esac ;; esac
    servers="$servers $(sed -n 's/^server=//p' "$f")"
    grep -qx no-resolv "$f" && noresolv=1
  done
  servers=$(echo $servers)
  echo "$1 $cfg server=$servers noresolv=$noresolv" >>"$H/dnsmasq.log"
  echo "dnsmasq $cfg server=$servers noresolv=$noresolv" >>"$H/timeline.log"
  printf 'server=%s\nnoresolv=%s\n' "$servers" "$noresolv" >"$H/dnsmasq.$cfg.now"
done
EOF
  } >"$T/dnsmasq-$1.init"
  chmod +x "$T/dnsmasq-$1.init"
}
dnsmasq_init 23.05
dnsmasq_init 24.10
cp "$T/dnsmasq-23.05.init" "$T/dnsmasq.init"
cp "$here/testing/ketctl.sh" "$T/ketctl"
chmod +x "$T"/bin/* "$T/firewall.init" "$T/dnsmasq.init" "$T/ketctl"

export HARNESS="$T" UCI_DIR="$T/uci" PATH="$T/bin:$PATH" KETCTL_TEST_SH
export KETCTL_PROG="$T/ketctl" KETCTL_RUN_DIR="$T/run/ketctl" KETCTL_STATE_DIR="$T/etc/ketctl"
export KETCTL_DNSMASQ_INIT="$T/dnsmasq.init" KETCTL_DNSMASQ_ROOT="$R" KETCTL_RC_D="$T/etc/rc.d"
export KETCTL_SERVICE="$T/bin/ketctl-service" KETCTL_FIREWALL_INIT="$T/firewall.init"
export KETCTL_TICK=0.1 KETCTL_TICKS_PER_SECOND=5
RUN=$KETCTL_RUN_DIR

# The router's own configuration: dnsmasq (an unnamed section, named as
# uci names it) with an upstream the user set, and the LAN zone.
uci set dhcp.cfg01411c=dnsmasq
uci add_list 'dhcp.@dnsmasq[0].server=192.0.2.53'
uci set firewall.lan=zone
uci set firewall.lan.name=lan
uci commit
# The package's configuration file, as opkg installs it.
"$PY" - "$here/files/ketctl.config" <<'EOF'
import shlex, subprocess, sys
section = None
for line in open(sys.argv[1]):
    words = shlex.split(line, comments=True)
    if not words:
        continue
    if words[0] == "config":
        section = words[2]
        subprocess.run(["uci", "set", f"ketctl.{section}={words[1]}"], check=True)
    elif words[0] in ("option", "list"):
        cmd = "set" if words[0] == "option" else "add_list"
        subprocess.run(["uci", cmd, f"ketctl.{section}.{words[1]}={words[2]}"], check=True)
subprocess.run(["uci", "commit", "ketctl"], check=True)
EOF

init() {
  # shellcheck disable=SC2016 # the inner shell's own arguments
  $KETCTL_TEST_SH -c '. "$1"; . "$2"; shift 2; rc_main "$@"' sh "$here/testing/procd.sh" "$here/files/ketctl.init" "$@"
}

# event TYPE KEY=VALUE: what procd does with an event: every trigger whose
# type matches (up to ".*" when it has one, as procd compares) and whose
# filter matches runs its command.
event() {
  echo "test: event $1 $2" >>"$T/timeline.log"
  triggers=$(cat "$T/triggers" 2>/dev/null)
  [ -n "$triggers" ] || return 0
  printf '%s\n' "$triggers" | while IFS="$(printf '\t')" read -r ttype filter cmd; do
    case $ttype in
      *'.*'*) case $1 in "${ttype%%.\**}"*) ;; *) continue ;; esac ;;
      *) [ "$1" = "$ttype" ] || continue ;;
    esac
    [ "$filter" = "$2" ] || continue
    echo "$1 $2: $cmd" >>"$T/events.log"
    init "${cmd#/etc/init.d/ketctl }" </dev/null
  done
}

# wan_set down | wan_set ADDRESS GATEWAY DEVICE: the WAN's status as
# `ubus -S call network.interface.wan status` shows it.
wan_set() {
  if [ "$1" = down ]; then
    echo '{"up":false,"l3_device":"eth1"}' >"$T/ifstatus.wan"
  else
    printf '{"up":true,"l3_device":"%s","ipv4-address":[{"address":"%s","mask":24}],"route":[{"target":"0.0.0.0","mask":0,"nexthop":"%s","source":"%s/32"}]}\n' \
      "$3" "$1" "$2" "$1" >"$T/ifstatus.wan"
  fi
}

count() {
  if [ -f "$2" ]; then grep -c -- "$1" "$2"; else echo 0; fi
}
lines() { count '' "$1"; }
# after FILE LINE: what FILE got after its first LINE lines.
after() { sed -n "$(($2 + 1)),\$p" "$1" 2>/dev/null; }
# wait_for CONDITION...: until the command succeeds, at most 30 s (or
# KETCTL_TEST_WAIT tenths of a second).
wait_for() {
  n=0
  until "$@"; do
    n=$((n + 1))
    [ "$n" -lt "${KETCTL_TEST_WAIT:-300}" ] || { fail "waited in vain for: $*"; return 1; }
    sleep 0.1
  done
}
same_content() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
has_line() { grep -q -- "$1" "$2" 2>/dev/null; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
instance() { cat "$T/instance.pid" 2>/dev/null; }
ketctl_pid() { cat "$RUN/daemon.pid" 2>/dev/null; }
# wait_up [OLD]: until an instance other than OLD runs; its pid in $up.
new_up() {
  p=$(ketctl_pid)
  [ -n "$p" ] && [ "$p" != "${1:-}" ] && alive "$p"
}
wait_up() {
  up=
  wait_for new_up "${1:-}" && up=$(ketctl_pid)
}
connects() { count ' connect ' "$T/ketctl.log"; }
ups() { count ' is up' "$T/syslog"; }

# The DNS side: what each dnsmasq instance runs with, the drop-ins, and the
# switch's record.
OWN="server=192.0.2.53 noresolv=0"
FWD="server=192.0.2.53 127.0.0.1#15353 noresolv=1"
dns() { tr '\n' ' ' <"$T/dnsmasq.${1:-cfg01411c}.now" 2>/dev/null | sed 's/ $//'; }
dropins() { find "$R" -name ketctl.conf 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//'; }
dns_is() { [ "$(dns "${2:-}")" = "$1" ]; }
# switched_for PID: the switch is in force for instance PID.
switched_for() {
  [ "$(sed -n '1s/ .*//p' "$RUN/dns.switch" 2>/dev/null)" = "$1" ] && dns_is "$FWD"
}
# no_switch: nothing of the switch left, dnsmasq on its own servers.
no_switch() {
  expect "$1: dnsmasq's own servers" "$OWN" "$(dns)"
  expect "$1: no drop-in" "" "$(dropins)"
  [ -e "$RUN/dns.switch" ] && fail "$1: the switch's record is left"
  return 0
}
mark() { echo "test: $*" >>"$T/timeline.log"; }
# section NAME: the start of a part of the test, timed in $T/sections.log.
section() {
  now=$(date +%s)
  [ -z "${section_at:-}" ] || echo "$((now - section_at)) s: $section_name" >>"$T/sections.log"
  section_at=$now
  section_name=$1
  mark "$1"
}
# dhcp_writes FROM: the calls since line FROM of the uci log that change dhcp.
dhcp_writes() {
  after "$T/uci/calls.log" "$1" | grep -E '^uci (set|add_list|del_list|delete|rename|reorder) dhcp|^uci commit( dhcp)?$'
}

# power_loss: every process gone, RAM emptied: the run directory, dnsmasq's
# /tmp and /var, uci's staged changes (/tmp/.uci).
power_loss() {
  mark "power loss"
  for pid in $(instance) $(awk '{print $2}' "$T/ketctl.log" | sort -u); do
    kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$T/run" "${R:?}/tmp" "${R:?}/var" "$T/instance.pid" "$T/instance.cmd" "$T/triggers" "$T"/dnsmasq.*.now
  rm -f "$UCI_DIR"/*.staged.json
}
# boot_router: dnsmasq (START 19), then ketctl's boot when enabled (S95).
boot_router() {
  mark "boot"
  "$KETCTL_DNSMASQ_INIT" boot
  [ -e "$T/etc/rc.d/S95ketctl" ] && init boot
  return 0
}

touch "$T/ketctl.log" "$T/procd.log" "$T/syslog" "$T/sync.log" "$T/firewall.log"

# --- install over an earlier version that left dnsmasq switched -------------
section "install over an earlier version that left dnsmasq switched"

# What versions before the drop-in kept in /etc/config/dhcp, with the
# original server doubled by a stop during a switch.
uci -q delete 'dhcp.@dnsmasq[0].server'
uci add_list 'dhcp.@dnsmasq[0].server=127.0.0.1#15353'
uci set 'dhcp.@dnsmasq[0].noresolv=1'
uci add_list 'dhcp.@dnsmasq[0].ketctl_server=192.0.2.53'
uci add_list 'dhcp.@dnsmasq[0].ketctl_server=192.0.2.53'
uci set 'dhcp.@dnsmasq[0].ketctl_noresolv='
uci set 'dhcp.@dnsmasq[0].ketctl_switched=1'
uci commit dhcp
"$KETCTL_DNSMASQ_INIT" boot

$KETCTL_TEST_SH "$here/files/ketctl.defaults" || fail "uci-defaults failed"
expect "migration: dnsmasq's own settings back" "$OWN" "$(dns)"
expect "migration: dhcp as before the switch" "dhcp.cfg01411c=dnsmasq|dhcp.cfg01411c.server='192.0.2.53'" \
  "$(UCI_COMMITTED=1 uci show dhcp | tr '\n' '|' | sed 's/|$//')"
expect "firewall zone" "ketctl kettun 1 REJECT" \
  "$(uci -q get firewall.ketctl.name) $(uci -q get firewall.ketctl.device) $(uci -q get firewall.ketctl.masq) $(uci -q get firewall.ketctl.input)"
expect "forwarding from the LAN" "lan ketctl" "$(uci -q get firewall.ketctl_lan.src) $(uci -q get firewall.ketctl_lan.dest)"
UCI_COMMITTED=1 uci -q get firewall.ketctl >/dev/null || fail "firewall zone not committed"
expect "the firewall reloaded for the new zone" "reload" "$(cat "$T/firewall.log")"
calls=$(lines "$T/uci/calls.log")
restarts=$(lines "$T/dnsmasq.log")
$KETCTL_TEST_SH "$here/files/ketctl.defaults" || fail "uci-defaults failed the second time"
expect "uci-defaults run again changes nothing" "" "$(after "$T/uci/calls.log" "$calls" | grep -v '^uci get\|^uci show')"
expect "uci-defaults run again: no firewall reload" "reload" "$(cat "$T/firewall.log")"
expect "uci-defaults run again: no dnsmasq restart" "$restarts" "$(lines "$T/dnsmasq.log")"

# A zone named ketctl made in LuCI: an unnamed section.
mkdir -p "$T/uci-luci"
(
  export UCI_DIR="$T/uci-luci"
  uci set firewall.cfg02dc81=zone
  uci set firewall.cfg02dc81.name=lan
  uci set firewall.cfg03dc81=zone
  uci set firewall.cfg03dc81.name=ketctl
  uci add_list firewall.cfg03dc81.device=kettun
  uci commit firewall
  $KETCTL_TEST_SH "$here/files/ketctl.defaults" || fail "uci-defaults failed beside a LuCI zone"
  expect "a zone made in LuCI: no second one" "1" "$(uci show firewall | grep -c "\.name='ketctl'")"

  # A zone for kettun made in LuCI under a name of the user's.
  mkdir -p "$T/uci-vpn"
  UCI_DIR="$T/uci-vpn"
  uci set firewall.cfg02dc81=zone
  uci set firewall.cfg02dc81.name=vpn
  uci add_list firewall.cfg02dc81.device=kettun
  uci commit firewall
  $KETCTL_TEST_SH "$here/files/ketctl.defaults" || fail "uci-defaults failed beside a zone named vpn"
  expect "kettun already in a zone: no second one" "cfg02dc81" \
    "$(uci show firewall | sed -n "s/^firewall\.\([^.]*\)\.device=.*'kettun'.*/\1/p")"
)
expect "a zone made in LuCI: no firewall reload" "reload" "$(cat "$T/firewall.log")"
dhcp_mark=$(lines "$T/uci/calls.log")

# opkg's postinst: enable and start. Disabled: no instance, no ketctl.
init enable
init start
init stop
expect "no instance while disabled" "" "$(grep -E 'open_instance|started instance' "$T/procd.log")"
expect "ketctl not run while disabled" "" "$(cat "$T/ketctl.log")"
grep -q 'disabled' "$T/syslog" || fail "nothing in the log says the service is disabled"

# --- enable and start -------------------------------------------------------
section "enable and start"

secret='pa ss"word%1'
printf '%s' "$secret" >"$T/password"
uci set ketctl.main.server=vpn.example.test
uci set ketctl.main.username=alice
uci set ketctl.main.password="$secret"
uci set ketctl.main.enabled=1
uci commit ketctl
init start
wait_up
pid1=$up
wait_for test -f "$KETCTL_STATE_DIR/token.json"
grep -q "set_param command $KETCTL_SERVICE run\$" "$T/procd.log" || fail "instance command is not the service script"
grep -q 'set_param respawn 3600 5 5' "$T/procd.log" || fail "respawn parameters"
expect "triggers: every interface event of the WAN, and config changes" \
  "interface.*|interface=wan|/etc/init.d/ketctl wan config.change|package=ketctl|/etc/init.d/ketctl reload" \
  "$(tr '\t\n' '| ' <"$T/triggers" | sed 's/ $//')"
printf '%s\0' connect -- vpn.example.test alice "$secret" | cmp -s - "$T/connect.args" ||
  fail "connect not run with -- and the configured values"
grep -q ' connect vpn.example.test alice <password> dns=192.0.2.53$' "$T/ketctl.log" || fail "connect not run with the configured values"
# The password is in no command line or environment that procd keeps.
grep -qF "$secret" "$T/procd.log" && fail "password in procd's instance"
pid=$(instance)
for f in cmdline environ; do
  tr '\0' '\n' <"/proc/$pid/$f" | grep -qF "$secret" && fail "password in the service process's $f"
done
expect "session and token on flash, root only" "700 600 600" \
  "$(stat -c %a "$KETCTL_STATE_DIR" "$KETCTL_STATE_DIR/session.json" "$KETCTL_STATE_DIR/token.json" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
expect "dnsmasq untouched without the DNS switch" "$restarts" "$(lines "$T/dnsmasq.log")"

# A second start (opkg reinstalling, say) leaves the running instance be.
before=$(connects)
init start
sleep 1
expect "start while running starts nothing new" "$before $pid" "$(connects) $(instance)"

# --- a restart that changes nothing writes nothing to flash ----------------
section "a restart that changes nothing writes nothing to flash"

inode=$(stat -c %i "$KETCTL_STATE_DIR/session.json")
syncs=$(lines "$T/sync.log")
init restart
wait_up "$pid1"
pid2=$up
wait_for has_line "is up (connect, pid $pid2)" "$T/syslog"
expect "session on flash rewritten although unchanged" "$inode" "$(stat -c %i "$KETCTL_STATE_DIR/session.json")"
expect "no sync without a change" "$syncs" "$(lines "$T/sync.log")"
echo "session 2" >"$T/session"
init restart
wait_up "$pid2"
pid3=$up
wait_for same_content "$KETCTL_STATE_DIR/session.json" "session 2"
expect "changed session saved to flash" "session 2" "$(cat "$KETCTL_STATE_DIR/session.json")"
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }
wait_for at_least '' "$T/sync.log" "$((syncs + 2))"

# --- a configuration change: through reload_config, not a bare commit ------
section "a configuration change: through reload_config, not a bare commit"

uci set ketctl.main.username=bob
uci commit ketctl
sleep 0.5
expect "a bare uci commit restarts nothing" "$pid3" "$(ketctl_pid)"
event config.change package=ketctl # what reload_config sends
wait_up "$pid3"
pid4=$up
grep -q " $pid4 connect vpn.example.test bob <password>" "$T/ketctl.log" || fail "reload did not log in with the new user"
grep -q "$pid3 teardown" "$T/ketctl.log" || fail "the old instance was not torn down"

# --- WAN events, as netifd sends them ----------------------------------------
section "WAN events, as netifd sends them"

# Started with the WAN down; it comes up: a fresh login.
wan_set 198.51.100.2 198.51.100.1 eth1
event interface.update interface=wan
wait_up "$pid4"
pid5=$up
nothing_for() {
  expect "$1: the tunnel left alone" "$pid5 $2" "$(ketctl_pid) $(connects)"
  expect "$1: nothing torn down" "" "$(grep "$pid5 teardown\|disconnect $pid5" "$T/ketctl.log")"
}
before=$(connects)
event interface.update interface=wan
nothing_for "WAN update, nothing changed" "$before"
wan_set down
event interface.down interface=wan
nothing_for "WAN down" "$before"
wan_set 198.51.100.2 198.51.100.1 eth1
event interface.update interface=wan
nothing_for "WAN up after down, as it was" "$before"
event interface.update interface=lan
nothing_for "another interface" "$before"
sleep 1
nothing_for "a second later" "$before"
wan_set 198.51.100.2 198.51.100.254 eth1
event interface.update interface=wan
wait_up "$pid5"
pid6=$up
expect "WAN with a new gateway: a fresh login" "$((before + 1))" "$(connects)"
wan_set down
event interface.down interface=wan
wan_set 203.0.113.7 203.0.113.1 pppoe-wan
event interface.update interface=wan
wait_up "$pid6"
pid7=$up
expect "WAN up after down with a new address: a fresh login" "$((before + 2))" "$(connects)"

# --- the DNS switch -----------------------------------------------------------
section "the DNS switch"

restarts=$(lines "$T/dnsmasq.log")
uci set ketctl.main.dns=1
uci commit ketctl
event config.change package=ketctl
wait_up "$pid7"
pid8=$up
wait_for switched_for "$pid8"
expect "dnsmasq forwards to ketctl once its forwarder answered" "$FWD" "$(dns)"
expect "the drop-in in dnsmasq's conf-dir (23.05)" "$R/tmp/dnsmasq.d/ketctl.conf" "$(dropins)"
expect "the drop-in" "server=127.0.0.1#15353 no-resolv" "$(grep -v '^#' "$R/tmp/dnsmasq.d/ketctl.conf" | tr '\n' ' ' | sed 's/ $//')"
grep -q " $pid8 connect .* dns=192.0.2.53$" "$T/ketctl.log" || fail "connect ran while dnsmasq depended on ketctl"
# Switched only after the forwarder answered.
expect "the switch follows the first answer" "ketctl $pid8 ready" \
  "$(sed -n "/^ketctl $pid8 up\$/,\$p" "$T/timeline.log" | grep -m 1 "^ketctl $pid8 ready\|^dnsmasq cfg01411c .*127.0.0.1")"

# Two switches in a row: the forwarder once.
init restart
wait_up "$pid8"
pid9=$up
wait_for switched_for "$pid9"
expect "a second switch: the forwarder once" "$FWD" "$(dns)"
expect "a second switch: one drop-in" "$R/tmp/dnsmasq.d/ketctl.conf" "$(dropins)"

# An instance whose forwarder never answers: no switch at all.
touch "$T/never_ready"
init restart
wait_up "$pid9"
pid10=$up
sleep 2
no_switch "an instance that never answered"
rm -f "$T/never_ready"
# One that fails after its pid file (a start that fails): none either.
touch "$T/fail_unready"
restarts=$(lines "$T/dnsmasq.log")
init restart
wait_up "$pid10"
pid11=$up
wait_for has_line "$pid11 no answer through the forwarder" "$T/ketctl.log"
sleep 0.5
no_switch "a start that failed"
expect "a start that failed: dnsmasq not switched meanwhile" "" "$(after "$T/dnsmasq.log" "$restarts" | grep -F '127.0.0.1#15353')"
rm -f "$T/fail_unready"
init restart
wait_up "$pid11"
pid12=$up
wait_for switched_for "$pid12"

# A crash: the switch goes with the instance, before anything else.
mark "crash of $pid12"
kill -KILL "$pid12"
wait_for dns_is "$OWN"
expect "after a crash: dnsmasq back before the teardown" "dnsmasq cfg01411c $OWN" \
  "$(sed -n "/^test: crash of $pid12\$/,\$p" "$T/timeline.log" | grep -m 1 "^dnsmasq\|ketctl [0-9]* disconnect")"
wait_up "$pid12"
pid13=$up
wait_for switched_for "$pid13"
init stop
no_switch "after stop"

# --- a stop at every moment of the switch -------------------------------------
section "a stop at every moment of the switch"

ready_file() { test -f "$RUN/dns.ready"; }
dropin_written() { test -n "$(dropins)"; }
stop_case() {
  what=$1
  shift
  init start
  wait_for "$@"
  set -- "$what"
  mark "stop: $1"
  init stop
  no_switch "stop $1"
  sleep 1
  no_switch "a second after a stop $1"
  alive "$(ketctl_pid)" && fail "stop $1: an instance still runs"
}
echo 1 >"$T/ready_delay"
stop_case "when the pid file appeared" new_up
echo 0 >"$T/ready_delay"
stop_case "when the forwarder answered" ready_file
echo 1.5 >"$T/dnsmasq_slow"
stop_case "while dnsmasq restarts for the switch" dropin_written
rm -f "$T/dnsmasq_slow"
stop_case "once switched" dns_is "$FWD"
expect "no server doubled by the stops" "$OWN" "$(dns)"

# --- disable, then a clean reboot --------------------------------------------
section "disable, then a clean reboot"

init start
wait_up
pid14=$up
wait_for switched_for "$pid14"
init disable
no_switch "right after disable"
sleep 1.5
no_switch "while disabled"
alive "$pid14" || fail "disable stopped the tunnel"
# A clean reboot runs the K scripts of enabled services only: not ours.
[ -e "$T/etc/rc.d/K10ketctl" ] && init shutdown
power_loss
wan_set 198.51.100.2 198.51.100.1 eth1
boot_router
no_switch "after disable and a reboot"
expect "a disabled service does not start at boot" "" "$(instance)"
init enable

# --- enabled 0 committed, then a power loss -----------------------------------
section "enabled 0 committed, then a power loss"

init start
wait_up
pid15=$up
wait_for switched_for "$pid15"
uci set ketctl.main.enabled=0
uci commit ketctl
wait_for dns_is "$OWN"
power_loss
boot_router
event interface.update interface=wan
no_switch "after enabled 0 and a power loss"
expect "enabled 0: nothing started at boot" "" "$(instance)"
uci set ketctl.main.enabled=1
uci commit ketctl

# --- an instance killed by SIGKILL, and one that ignores SIGTERM -----------
section "an instance killed by SIGKILL, and one that ignores SIGTERM"

init start
wait_up
victim=$up
pid=$(instance)
kill -KILL "$victim"
wait_up "$victim"
pid16=$up
expect "same service process after the kill (no respawn used)" "$pid" "$(instance)"
grep -q "disconnect $victim" "$T/ketctl.log" || fail "rules of the killed instance not removed"

wait_for switched_for "$pid16"
touch "$T/ignore_term"
before=$(count ' disconnect ' "$T/ketctl.log")
init stop
rm -f "$T/ignore_term"
alive "$pid16" && fail "instance that ignored SIGTERM still runs after stop"
expect "rules removed before and again after the kill" "$((before + 2))" "$(count ' disconnect ' "$T/ketctl.log")"
no_switch "after a killed instance"

# --- a provider that is not there: the service waits, it does not exit -----
section "a provider that is not there: the service waits, it does not exit"

mv "$KETCTL_STATE_DIR" "$T/state.saved"
touch "$T/provider_down"
failed=$(count 'login failed' "$T/ketctl.log")
init start
wait_for at_least 'login failed' "$T/ketctl.log" "$((failed + 1))"
pid=$(instance)
sleep 1
alive "$pid" || fail "service process exited for want of a provider (respawns used up)"
no_switch "no tunnel"
rm -f "$T/provider_down"
wait_up
expect "same service process once the provider answers" "$pid" "$(instance)"
init stop
rm -rf "$KETCTL_STATE_DIR"
mv "$T/state.saved" "$KETCTL_STATE_DIR"

# --- a session whose tunnel never came up is not saved ------------------------
section "a session whose tunnel never came up is not saved"

saved=$(cat "$KETCTL_STATE_DIR/session.json")
echo "a session that cannot come up" >"$T/session"
touch "$T/fail_bringup"
failed=$(count 'bring-up failed' "$T/ketctl.log")
init start
wait_for at_least 'bring-up failed' "$T/ketctl.log" "$((failed + 1))"
wait_up
init stop
expect "the saved session is the last one that came up" "$saved" "$(cat "$KETCTL_STATE_DIR/session.json")"
rm -f "$T/fail_bringup" "$T/session"

# --- reboot: power lost while switched over; WAN late; provider down -------
section "reboot: power lost while switched over; WAN late; provider down"

init start
wait_up
pid18=$up
wait_for switched_for "$pid18"
power_loss
wan_set down
touch "$T/provider_down"
saved=$(cat "$KETCTL_STATE_DIR/session.json")
boot_router
no_switch "right after a power loss"
expect "no instance at boot before the WAN is up" "" "$(instance)"
wan_set 198.51.100.2 198.51.100.1 eth1
lines=$(lines "$T/ketctl.log")
event interface.update interface=wan # the WAN's first up
wait_up
pid19=$up
after_boot=$(after "$T/ketctl.log" "$lines")
printf '%s\n' "$after_boot" | grep -q ' connect .* dns=192.0.2.53$' ||
  fail "connect at boot ran while dnsmasq depended on ketctl"
printf '%s\n' "$after_boot" | grep -q ' daemon$' || fail "no start from the saved session with the provider down"
expect "session restored from flash" "$saved" "$(cat "$RUN/session.json" 2>/dev/null)"
wait_for switched_for "$pid19"
rm -f "$T/provider_down"
init stop

# Boot with the WAN already up starts at once.
init boot
wait_up
init stop

# --- a pid file that names another process after a crash ---------------------
section "a pid file that names another process after a crash"

sleep 300 &
other=$!
echo "$other" >>"$T/extra.pids"
mkdir -p "$RUN"
echo "$other" >"$RUN/daemon.pid"
echo session >"$RUN/session.json"
init stop
alive "$other" || fail "stop killed a process that is not ketctl's instance"
echo "$other" >"$RUN/daemon.pid"
init start
wait_up "$other"
alive "$other" || fail "start killed a process that is not ketctl's instance"
init stop
kill -KILL "$other"

# --- values that begin with "-", with blanks, quotes, $(...) and a newline --
section "values that begin with a dash, blanks, quotes, command substitution, a newline"

odd_server='-h'
odd_user='-Xalice bob'
odd_pass="-p4ss 'w\"o \$(touch $T/pwned) \`touch $T/pwned\`
line 2"
printf '%s' "$odd_pass" >"$T/password"
uci set ketctl.main.server="$odd_server"
uci set ketctl.main.username="$odd_user"
uci set ketctl.main.password="$odd_pass"
uci commit ketctl
init start
wait_up
printf '%s\0' connect -- "$odd_server" "$odd_user" "$odd_pass" | cmp -s - "$T/connect.args" ||
  fail "odd values: not passed as they are, after --"
[ -e "$T/pwned" ] && fail "odd values: a command in the password ran"
grep -q 'unknown\|Usage' "$T/instance.out" && fail "odd values: taken for options (see instance.out)"
grep -qF 'line 2' "$T/instance.out" "$T/syslog" "$T/procd.log" && fail "odd values: the password reached the log"
alive "$(instance)" || fail "odd values: the service ended"
init stop
printf '%s' "$secret" >"$T/password"
uci set ketctl.main.server=vpn.example.test
uci set ketctl.main.username=alice
uci set ketctl.main.password="$secret"
uci commit ketctl

# --- stops at the same time: state saving serialised ---------------------------
section "stops at the same time: state saving serialised"

init start
wait_up
head -c 2000000 /dev/zero | tr '\0' 's' >"$T/big"
cp "$T/big" "$RUN/session.json"
syslog_at=$(lines "$T/syslog")
for i in 1 2 3 4 5 6; do
  "$KETCTL_SERVICE" stop 2>"$T/stop$i.err" &
done
wait
expect "concurrent stops: no failed save" "" "$(after "$T/syslog" "$syslog_at" | grep 'cannot save')"
expect "concurrent stops: no error" "" "$(cat "$T"/stop?.err)"
cmp -s "$T/big" "$KETCTL_STATE_DIR/session.json" || fail "concurrent stops: the session on flash is not the last one"
expect "concurrent stops: no temporary file left" "" "$(find "$KETCTL_STATE_DIR" -name '*.tmp*')"
init stop
echo "session 2" >"$T/session"

expect "no switch wrote /etc/config/dhcp" "" "$(dhcp_writes "$dhcp_mark")"

# --- 24.10: several dnsmasq instances, one with its own conf-dir -------------
section "24.10: several dnsmasq instances, one with its own conf-dir"

cp "$T/dnsmasq-24.10.init" "$T/dnsmasq.init"
uci set dhcp.guest=dnsmasq
uci set dhcp.guest.confdir='/tmp/guest.d,*.conf'
uci add_list dhcp.guest.server=192.0.2.54
uci set dhcp.off=dnsmasq
uci set dhcp.off.disabled=1
uci commit dhcp
"$KETCTL_DNSMASQ_INIT" restart
dhcp_mark=$(lines "$T/uci/calls.log")
init start
wait_up
pid21=$up
wait_for switched_for "$pid21"
expect "24.10: a drop-in where each instance reads it" "$R/tmp/dnsmasq.cfg01411c.d/ketctl.conf $R/tmp/guest.d/ketctl.conf" "$(dropins)"
wait_for dns_is "server=192.0.2.54 127.0.0.1#15353 noresolv=1" guest
[ -e "$T/dnsmasq.off.now" ] && fail "24.10: a disabled instance runs"
init stop
no_switch "24.10 after stop"
expect "24.10: the second instance back" "server=192.0.2.54 noresolv=0" "$(dns guest)"
expect "24.10: no switch wrote /etc/config/dhcp" "" "$(dhcp_writes "$dhcp_mark")"

# --- an earlier version's switch found at the first start ---------------------
section "an earlier version's switch found at the first start"

uci -q delete 'dhcp.@dnsmasq[0].server'
uci add_list 'dhcp.@dnsmasq[0].server=127.0.0.1#15353'
uci set 'dhcp.@dnsmasq[0].noresolv=1'
uci add_list 'dhcp.@dnsmasq[0].ketctl_server=192.0.2.53'
uci set 'dhcp.@dnsmasq[0].ketctl_switched=1'
uci commit dhcp
init start
wait_up
pid22=$up
expect "migration at start: dhcp as before the switch" "192.0.2.53||" \
  "$(UCI_COMMITTED=1 uci -q get dhcp.cfg01411c.server)|$(UCI_COMMITTED=1 uci -q get dhcp.cfg01411c.noresolv)|$(uci show dhcp | grep ketctl_)"
wait_for switched_for "$pid22"
dhcp_mark=$(lines "$T/uci/calls.log")
init restart
wait_up "$pid22"
pid23=$up
wait_for switched_for "$pid23"
expect "migration only once" "" "$(dhcp_writes "$dhcp_mark")"

# --- upgrade of the binary while running ------------------------------------
section "upgrade of the binary while running"

old=$(ketctl_pid)
init stop # opkg's prerm
echo 2 >"$T/version"
init start # postinst
wait_for has_line '^v2 .* up$' "$T/ketctl.log"
alive "$old" && fail "old binary's instance still runs after the upgrade"
init stop
alive "$(instance)" && fail "instance left running"
expect "nothing left running" "" "$(ketctl_pid)"
no_switch "at the end"

section end
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs:" >&2
  for f in procd.log ketctl.log dnsmasq.log syslog events.log instance.out sections.log; do
    echo "--- $f" >&2
    cat "$T/$f" >&2 2>/dev/null
  done
  exit 1
fi
echo "openwrt service: all checks passed"
