#!/bin/sh
# The service as OpenWrt runs it, with stand-ins for what OpenWrt provides:
# /etc/rc.common and procd (testing/procd.sh), uci (testing/uci.py, with
# committed and staged configurations), ubus and logger, dnsmasq's init
# script, and the ketctl binary (testing/ketctl.sh: the same commands,
# files and signals, no network). The init script, the service script and
# the uci-defaults script are the package's own. Everything lives in a
# temporary directory; every process started is stopped by its pid.
#
# The cases, in the order a router meets them: install with no
# configuration, enable and start, a start that changes nothing, a change
# of the configuration, the WAN coming up, the DNS switch on and off, an
# instance killed by SIGKILL, one that ignores SIGTERM, a provider that is
# not there yet, a reboot (run directory emptied, WAN late, provider down,
# dnsmasq left switched by a power loss), and an upgrade of the binary.
set -u
here=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-service.XXXXXX")

# Every process of the test is the instance procd would run or a ketctl
# stand-in it started; both record their pids.
cleanup() {
  for pid in $(cat "$T/instance.pid" 2>/dev/null) $(awk '{print $2}' "$T/ketctl.log" 2>/dev/null | sort -u); do
    kill -KILL "$pid" 2>/dev/null
  done
  if [ -n "${KETCTL_KEEP_TEST_DIR:-}" ]; then echo "kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# shellcheck source-path=SCRIPTDIR source=testing/expect.sh
. "$here/testing/expect.sh"

# --- the stand-in router ------------------------------------------------

mkdir -p "$T/bin" "$T/uci" "$T/etc" "$T/run"
cat >"$T/bin/uci" <<EOF
#!/bin/sh
exec python3 -S "$here/testing/uci.py" "\$@"
EOF
cat >"$T/bin/logger" <<EOF
#!/bin/sh
echo "\$*" >>"$T/syslog"
EOF
# ubus: only the WAN's status, up while $T/wan_up exists.
cat >"$T/bin/ubus" <<EOF
#!/bin/sh
case "\$*" in
  *"call network.interface.wan status"*)
    if [ -e "$T/wan_up" ]; then echo '{"up":true}'; else echo '{"up":false}'; fi ;;
  *) exit 4 ;;
esac
EOF
# dnsmasq's init script: logs what dnsmasq would load on each restart.
cat >"$T/dnsmasq.init" <<EOF
#!/bin/sh
echo "\$1 server=\$(UCI_COMMITTED=1 uci -q get 'dhcp.@dnsmasq[0].server') noresolv=\$(UCI_COMMITTED=1 uci -q get 'dhcp.@dnsmasq[0].noresolv')" >>"$T/dnsmasq.log"
EOF
cp "$here/testing/ketctl.sh" "$T/ketctl"
chmod +x "$T/bin/uci" "$T/bin/logger" "$T/bin/ubus" "$T/dnsmasq.init" "$T/ketctl"

export HARNESS="$T" UCI_DIR="$T/uci" PATH="$T/bin:$PATH"
export KETCTL_PROG="$T/ketctl" KETCTL_RUN_DIR="$T/run/ketctl" KETCTL_STATE_DIR="$T/etc/ketctl"
export KETCTL_DNSMASQ_INIT="$T/dnsmasq.init" KETCTL_SERVICE="$here/files/ketctl.service"

# The router's own configuration: dnsmasq with an upstream the user set,
# and the LAN zone.
uci set dhcp.cfg01=dnsmasq
uci add_list 'dhcp.@dnsmasq[0].server=192.0.2.53'
uci set firewall.lan=zone
uci set firewall.lan.name=lan
uci commit
# The package's configuration file, as opkg installs it.
python3 - "$here/files/ketctl.config" <<'EOF'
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

init() { sh -c '. "$1"; . "$2"; shift 2; "$@"' sh "$here/testing/procd.sh" "$here/files/ketctl.init" "$@"; }

count() {
  if [ -f "$2" ]; then grep -c -- "$1" "$2"; else echo 0; fi
}
# wait_for CONDITION...: until the command succeeds, at most 20 s.
wait_for() {
  n=0
  until "$@"; do
    n=$((n + 1))
    [ "$n" -lt 200 ] || { fail "waited in vain for: $*"; return 1; }
    sleep 0.1
  done
}
same_content() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
# wait_count PATTERN FILE N: until FILE has N lines matching, at most 20 s.
wait_count() {
  n=0
  while [ "$(count "$1" "$2")" -lt "$3" ] && [ "$n" -lt 200 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  [ "$(count "$1" "$2")" -ge "$3" ] || fail "waited for $3 lines \"$1\" in ${2##*/}; have $(count "$1" "$2")"
}
# The service says so once it sees ketctl up (and has saved and switched).
ups() { count ' is up' "$T/syslog"; }
connects() { count ' connect ' "$T/ketctl.log"; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
instance() { cat "$T/instance.pid" 2>/dev/null; }
ketctl_pid() { cat "$KETCTL_RUN_DIR/daemon.pid" 2>/dev/null; }
dnsmasq_now() { tail -n 1 "$T/dnsmasq.log" 2>/dev/null; }
touch "$T/ketctl.log" "$T/procd.log"

# --- install with no configuration ----------------------------------------

sh "$here/files/ketctl.defaults" || fail "uci-defaults failed"
expect "firewall zone" "ketctl kettun 1 REJECT" \
  "$(uci -q get firewall.ketctl.name) $(uci -q get firewall.ketctl.device) $(uci -q get firewall.ketctl.masq) $(uci -q get firewall.ketctl.input)"
expect "forwarding from the LAN" "lan ketctl" "$(uci -q get firewall.ketctl_lan.src) $(uci -q get firewall.ketctl_lan.dest)"
UCI_COMMITTED=1 uci -q get firewall.ketctl >/dev/null || fail "firewall zone not committed"
calls=$(count '' "$T/uci/calls.log")
sh "$here/files/ketctl.defaults" || fail "uci-defaults failed the second time"
expect "uci-defaults run again changes nothing" "0" "$(sed -n "$((calls + 1)),\$p" "$T/uci/calls.log" | grep -cv '^uci get')"

# opkg's postinst: enable and start. Disabled: no instance, no ketctl.
init start
init stop
expect "no instance while disabled" "" "$(grep -E 'open_instance|started instance' "$T/procd.log")"
expect "ketctl not run while disabled" "" "$(cat "$T/ketctl.log")"
grep -q 'disabled' "$T/syslog" || fail "nothing in the log says the service is disabled"

# --- enable and start -------------------------------------------------------

secret='pa ss"word%1'
printf '%s' "$secret" >"$T/password"
uci set ketctl.main.server=vpn.example.test
uci set ketctl.main.username=alice
uci set ketctl.main.password="$secret"
uci set ketctl.main.enabled=1
uci commit ketctl
init start
wait_count ' is up' "$T/syslog" 1
wait_for test -f "$KETCTL_STATE_DIR/token.json"
grep -q "set_param command $KETCTL_SERVICE run\$" "$T/procd.log" || fail "instance command is not the service script"
grep -q 'set_param respawn 3600 5 5' "$T/procd.log" || fail "respawn parameters"
grep -q 'interface_trigger interface.\*.up wan /etc/init.d/ketctl reload' "$T/procd.log" || fail "no WAN trigger"
grep -q 'reload_trigger ketctl' "$T/procd.log" || fail "no reload trigger on /etc/config/ketctl"
grep -q ' connect vpn.example.test alice <password> dns=192.0.2.53$' "$T/ketctl.log" || fail "connect not run with the configured values"
# The password is in no command line or environment that procd keeps.
grep -qF "$secret" "$T/procd.log" && fail "password in procd's instance"
pid=$(instance)
for f in cmdline environ; do
  tr '\0' '\n' <"/proc/$pid/$f" | grep -qF "$secret" && fail "password in the service process's $f"
done
expect "session and token on flash, root only" "700 600 600" \
  "$(stat -c %a "$KETCTL_STATE_DIR" "$KETCTL_STATE_DIR/session.json" "$KETCTL_STATE_DIR/token.json" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
expect "dnsmasq untouched without the DNS switch" "" "$(grep 'dhcp' "$T/uci/calls.log" | grep -v '^uci get\|^uci set dhcp.cfg01\|^uci add_list dhcp.@dnsmasq\[0\].server=192.0.2.53')"

# A second start (opkg reinstalling, say) leaves the running instance be.
before=$(connects)
init start
sleep 1
expect "start while running starts nothing new" "$before $pid" "$(connects) $(instance)"

# --- a restart that changes nothing writes nothing to flash ----------------

inode=$(stat -c %i "$KETCTL_STATE_DIR/session.json")
init restart
wait_count ' is up' "$T/syslog" 2
expect "session on flash rewritten although unchanged" "$inode" "$(stat -c %i "$KETCTL_STATE_DIR/session.json")"
echo "session 2" >"$T/session"
init restart
wait_count ' is up' "$T/syslog" 3
wait_for same_content "$KETCTL_STATE_DIR/session.json" "session 2"
expect "changed session saved to flash" "session 2" "$(cat "$KETCTL_STATE_DIR/session.json")"

# --- configuration change and WAN up ---------------------------------------

uci set ketctl.main.username=bob
uci commit ketctl
init reload
wait_count ' is up' "$T/syslog" 4
grep -q ' connect vpn.example.test bob <password>' "$T/ketctl.log" || fail "reload did not log in with the new user"
grep -q 'teardown' "$T/ketctl.log" || fail "the old instance was not torn down"

before=$(connects)
touch "$T/wan_up"
init reload # what the WAN's interface trigger runs
wait_count ' is up' "$T/syslog" 5
expect "WAN up: a fresh login" "$((before + 1))" "$(connects)"

# --- DNS switch on, then stop ---------------------------------------------

uci set ketctl.main.dns=1
uci commit ketctl
init reload
wait_count ' is up' "$T/syslog" 6
wait_count 'restart' "$T/dnsmasq.log" 1
expect "dnsmasq forwards to ketctl once up" "restart server=127.0.0.1#15353 noresolv=1" "$(dnsmasq_now)"
tail -n 2 "$T/ketctl.log" | grep -q ' connect .* dns=192.0.2.53$' || fail "connect ran while dnsmasq depended on ketctl"
init stop
expect "dnsmasq's own settings back after stop" "restart server=192.0.2.53 noresolv=" "$(dnsmasq_now)"
expect "no backup left in dhcp" "" "$(uci show dhcp | grep ketctl_)"
alive "$pid" && fail "instance still running after stop"

# --- an instance killed by SIGKILL, and one that ignores SIGTERM -----------

init start
wait_count ' is up' "$T/syslog" 7
pid=$(instance)
victim=$(ketctl_pid)
kill -KILL "$victim"
wait_count ' is up' "$T/syslog" 8
expect "same service process after the kill (no respawn used)" "$pid" "$(instance)"
grep -q "disconnect $victim" "$T/ketctl.log" || fail "rules of the killed instance not removed"

touch "$T/ignore_term"
stuck=$(ketctl_pid)
before=$(count ' disconnect ' "$T/ketctl.log")
init stop
rm -f "$T/ignore_term"
alive "$stuck" && fail "instance that ignored SIGTERM still runs after stop"
expect "rules removed before and again after the kill" "$((before + 2))" "$(count ' disconnect ' "$T/ketctl.log")"
expect "dnsmasq restored after a killed instance" "restart server=192.0.2.53 noresolv=" "$(dnsmasq_now)"

# --- a provider that is not there: the service waits, it does not exit -----

mv "$KETCTL_STATE_DIR" "$T/state.saved"
touch "$T/provider_down"
init start
wait_count 'login failed' "$T/ketctl.log" 1
pid=$(instance)
sleep 1
alive "$pid" || fail "service process exited for want of a provider (respawns used up)"
rm -f "$T/provider_down"
up_before=$(ups)
wait_count ' is up' "$T/syslog" $((up_before + 1))
expect "same service process once the provider answers" "$pid" "$(instance)"
init stop
rm -rf "$KETCTL_STATE_DIR"
mv "$T/state.saved" "$KETCTL_STATE_DIR"

# --- reboot: power lost while switched over; WAN late; provider down -------

up_before=$(ups)
init start
wait_count ' is up' "$T/syslog" $((up_before + 1))
wait_count '127.0.0.1#15353' "$T/dnsmasq.log" 2
kill -KILL "$(instance)" "$(ketctl_pid)"
rm -rf "$T/run" "$T/instance.pid"
rm -f "$T/wan_up"
touch "$T/provider_down"
saved=$(cat "$KETCTL_STATE_DIR/session.json")
init boot
expect "no instance at boot before the WAN is up" "" "$(instance)"
touch "$T/wan_up"
up_before=$(ups)
lines=$(count '' "$T/ketctl.log")
init reload # the WAN's first up
wait_count ' is up' "$T/syslog" $((up_before + 1))
after_boot=$(sed -n "$((lines + 1)),\$p" "$T/ketctl.log")
printf '%s\n' "$after_boot" | grep -q ' connect .* dns=192.0.2.53$' ||
  fail "connect at boot ran while dnsmasq depended on ketctl"
printf '%s\n' "$after_boot" | grep -q ' daemon$' || fail "no start from the saved session with the provider down"
expect "session restored from flash" "$saved" "$(cat "$KETCTL_RUN_DIR/session.json" 2>/dev/null)"
rm -f "$T/provider_down"
init stop

# Boot with the WAN already up starts at once.
up_before=$(ups)
init boot
wait_count ' is up' "$T/syslog" $((up_before + 1))

# --- upgrade of the binary while running ------------------------------------

old=$(ketctl_pid)
init stop # opkg's prerm
echo 2 >"$T/version"
init start # postinst
wait_count '^v2 .* up$' "$T/ketctl.log" 1
alive "$old" && fail "old binary's instance still runs after the upgrade"
init stop
alive "$(instance)" && fail "instance left running"
expect "nothing left running" "" "$(ketctl_pid)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs:" >&2
  for f in procd.log ketctl.log dnsmasq.log syslog instance.out; do
    echo "--- $f" >&2
    cat "$T/$f" >&2 2>/dev/null
  done
  exit 1
fi
echo "openwrt service: all checks passed"
