#!/bin/sh
# shellcheck disable=SC2016 # the router's shell expands what rr runs
# The service under OpenWrt's own programs, with the real ketctl in the lab:
# procd (-S), ubusd, uci, jsonfilter, logd, netifd, rc.common, procd.sh and
# dnsmasq's init script of OpenWrt 23.05 (testing/router_root.sh builds and
# assembles them from ../shared/openwrt), Debian's dnsmasq run by that init
# script, and the package installed as opkg installs it. The router is the
# lab's router namespace (lab/lab.sh: the provisioning service, the DoH
# resolver and the WireGuard peer in the wan namespace); a LAN namespace
# asks the router's dnsmasq, which answers www.example.lab with 192.0.2.1
# through ketctl's forwarder (the lab's DoH resolver) and with 192.0.2.222
# from its own server (a dnsmasq of the wan namespace on the WAN's DNS
# address), so every check of the DNS switch is a real lookup.
#
#   openwrt/service_real_test.sh BUILD_DIR        (root; the build's ketctl)
#   SERVICE_CASES="enable_start wan_down" ...     only these cases
#   KETCTL_OPENWRT_SRC=DIR                        OpenWrt's sources (default
#                                                 <repo>/../shared/openwrt)
#   SERVICE_LAB_ID=N                              the lab's id (default 31)
#   KETCTL_KEEP_TEST_DIR=1                        keep the router's files
#
# Each case prints PASS or FAIL, with what was seen on a failure (syslog,
# processes, conf-dirs, the LAN's answer). Cases share one lab and one
# router; each starts from the router's flash as it came (or as the case
# sets it before the install) and a boot.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${1:-${KETCTL_BUILD_DIR:-}}
[ -n "$build" ] && build=$(cd "$build" && pwd)

skip() {
  echo "SKIP: $*"
  [ "${KETCTL_REQUIRE_ALL:-}" = 1 ] && exit 1
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root (namespaces)"
[ -x "$build/cmd/ketctl/ketctl" ] || { echo "usage: $0 BUILD_DIR (with cmd/ketctl/ketctl)" >&2; exit 2; }
for t in busybox dnsmasq wireguard-go unbound dig nsenter unshare setpriv flock python3 iptables ipset; do
  command -v "$t" >/dev/null 2>&1 || skip "needs $t (scripts/install-deps.sh)"
done

export RR_TOP="$top"
# shellcheck source-path=SCRIPTDIR source=testing/router_root.sh
. "$here/testing/router_root.sh"
rr_stage "$build"
case $? in 0) ;; 1) exit 0 ;; *) exit 1 ;; esac

id=${SERVICE_LAB_ID:-31}
export LAB_ID="$id"
lab=$top/lab/lab.sh
LAN_NS=ktlab${id}l
W=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-service-real.XXXXXX")
R=$W/root
started=$(date +%s)

cleanup() {
  flood_end
  rr_stop
  [ -f "$W/own-dns.pid" ] && kill "$(cat "$W/own-dns.pid")" 2>/dev/null
  ip netns del "$LAN_NS" 2>/dev/null
  "$lab" down >/dev/null 2>&1
  if [ -n "${KETCTL_KEEP_TEST_DIR:-}" ]; then echo "kept $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$lab" up >"$W/lab.log" 2>&1 || { cat "$W/lab.log"; exit 1; }
eval "$("$lab" env)"
# The WAN's DNS server (netifd writes it to resolv.conf.auto): dnsmasq's
# own upstream, with answers of its own.
ip netns exec "$LAB_WAN_NS" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.99.0.1 --except-interface=lo --address=/example.lab/192.0.2.222 --user=root \
  --pid-file= >"$W/own-dns.log" 2>&1 &
echo $! >"$W/own-dns.pid"
# A second gateway on the WAN, for the case of a new one.
ip netns exec "$LAB_WAN_NS" ip addr add 10.99.0.254/24 dev rtr0
# The LAN: lan0 on the router, 192.168.1.2 on a host of its own.
ip netns add "$LAN_NS"
ip link add "ktl${id}a" type veth peer name "ktl${id}b"
ip link set "ktl${id}a" netns "$LAB_ROUTER_NS"
ip netns exec "$LAB_ROUTER_NS" ip link set "ktl${id}a" name lan0
ip link set "ktl${id}b" netns "$LAN_NS"
ip netns exec "$LAN_NS" sh -c "ip link set lo up && ip link set ktl${id}b name eth0 && ip addr add 192.168.1.2/24 dev eth0 && ip link set eth0 up"
# The lab's own WAN address and route: netifd configures them from here on.
ip netns exec "$LAB_ROUTER_NS" sh -c 'ip route flush dev wan0; ip addr flush dev wan0'

rr_root "$R" || exit 1
rr_package "$R" "$build" || exit 1
cp "$LAB_DIR/hosts" "$R/etc/hosts"
cp "$LAB_DIR/ca-bundle.pem" "$R/etc/ssl/certs/ca-certificates.crt"
# dnsmasq without a cache: every lookup of a check reaches an upstream;
# the lab's names answer with documentation addresses, which its rebind
# protection would drop.
# The LAN's host has its address already: no DHCP server (Debian's
# dnsmasq and the LAN's settings of the stock file disagree about its
# ranges, and nothing here needs them).
sed -i -e "s/option cachesize[[:space:]]*1000/option cachesize '0'/" \
  -e "/^config dnsmasq/a\\	list rebind_domain 'example.lab'" \
  -e "/^config dhcp '\\?lan'\\?$/a\\	option ignore '1'\\n	option dhcpv6 'disabled'\\n	option ra 'disabled'" "$R/etc/config/dhcp"
printf 'nobody:x:65534:65534:nobody:/var:/bin/false\n' >>"$R/etc/passwd"
# A local user's commands (util-linux's setpriv; busybox's cannot change ids).
cp "$(command -v setpriv)" "$R/usr/bin/setpriv"
cp -a "$R/etc" "$W/etc.new"
rr_start "$R" "$LAB_ROUTER_NS" || exit 1
# procd preloads its line-buffering library into the instances, ahead of a
# sanitized build's runtime.
export RR_ENV="ASAN_OPTIONS=verify_asan_link_order=0"
echo "openwrt service (real): OpenWrt from $RR_SRC, ketctl from $build, lab $id"

FWD=192.0.2.1 OWN=192.0.2.222
HEADER='# ketctl-service: DNS through ketctl while its tunnel runs (RAM only).'

# --- the router's life ------------------------------------------------------

# power: ends every process at once. With the kernel's state of a power
# loss: the rules, sets and routes ketctl made are gone as well (the lab's
# NAT rule is the router's firewall and stays).
power_off() {
  rr_in rr_down power
  rr sh -c 'iptables -t mangle -F; iptables -t mangle -X; ipset destroy 2>/dev/null
    ip rule show | sed -n "s/^\([0-9]*\):.*/\1/p" | while read -r p; do
      case $p in 0 | 32766 | 32767) ;; *) ip rule del pref "$p" ;; esac
    done
    ip route flush table 51820 2>/dev/null; ip link del kettun 2>/dev/null
    for d in wan0 lan0; do ip addr flush dev "$d"; ip route flush dev "$d"; done 2>/dev/null; true'
}
boot() { rr_in rr_boot && rr_wait 20 wan_is_up; }
reboot() { rr_in rr_down reboot && boot; }
wan_is_up() { rr ubus call network.interface.wan status 2>/dev/null | grep -q '"up": true'; }

# A router out of the box: flash as it came, the WAN up; then BEFORE_INSTALL
# (a function run with the router up), then the package installed.
fresh() {
  [ -n "${RR_PID:-}" ] && power_off
  rm -rf "${R:?}/etc" "$R/usr/bin/ketctl" "$R/usr/libexec/ketctl-service" "$R"/usr/lib/opkg/info/ketctl.*
  cp -a "$W/etc.new" "$R/etc"
  boot || note "the WAN did not come up"
  rr_wait 20 lan_is own || note "dnsmasq did not answer from its own server"
  ${BEFORE_INSTALL:-:}
  BEFORE_INSTALL=
  install
}
install() { rr_in rr_install; }

# The lab's account, saved as LuCI's Save & Apply saves it: committed, then
# the config.change event rpcd's uci apply sends for each package. (A
# reload_config right after the install would send none for ketctl: its
# checksums were recorded at boot, before the package's file was there.)
configure() {
  rr sh -c '
    uci set "ketctl.main.server=$1" && uci set "ketctl.main.username=$2" &&
      uci set "ketctl.main.dns=${4:-1}" && uci set ketctl.main.enabled=1 && uci commit ketctl
    if [ -f /etc/config/ketctl_auth ]; then
      uci set ketctl_auth.main.password="$3" && uci commit ketctl_auth
    else
      uci set ketctl.main.password="$3" && uci commit ketctl
    fi
    for p in ketctl ketctl_auth; do
      ubus call service event "{\"type\":\"config.change\",\"data\":{\"package\":\"$p\"}}"
    done
    reload_config' sh "${SERVER:-$LAB_SERVER}" "${USER_NAME:-$LAB_USER}" "${PASSWORD:-$LAB_PASSWORD}" "${DNS:-1}"
}
# Configured, up and switched.
up_and_switched() {
  fresh
  configure
  rr_wait 40 switched || note "not up and switched 40 s after the configuration"
}
init() { rr /etc/init.d/ketctl "$@" >>"$W/init.log" 2>&1; }

# --- what can be seen -----------------------------------------------------------

# The LAN's answer for www.example.lab from the router's dnsmasq.
lan_answer() {
  ip netns exec "$LAN_NS" dig +short +tries=1 +time=2 @192.168.1.1 www.example.lab A 2>/dev/null | head -n 1
}
lan_is() {
  case $1 in fwd) [ "$(lan_answer)" = "$FWD" ] ;; own) [ "$(lan_answer)" = "$OWN" ] ;; esac
}
daemon_pid() { rr cat /var/run/ketctl/daemon.pid 2>/dev/null | cut -f1 | cut -d' ' -f1; }
# The tunnel carries traffic to the listed network.
tunnel_up() { rr ping -c 1 -W 2 10.77.0.1 >/dev/null 2>&1; }
# Every drop-in of ours in a dnsmasq conf-dir.
dropins() { rr sh -c 'for f in /tmp/dnsmasq*.d/ketctl.conf /tmp/*/ketctl.conf /etc/*/ketctl.conf /etc/*/*/ketctl.conf; do [ -f "$f" ] && head -n 1 "$f" | grep -qxF "$1" && echo "$f"; done | sort -u' sh "$HEADER"; }
switched() { [ -n "$(dropins)" ] && lan_is fwd && tunnel_up; }
# The processes of the package: "PID ARGS".
kprocs() {
  rr sh -c 'for d in /proc/[0-9]*; do
    a=$({ tr "\0" " " <"$d/cmdline"; } 2>/dev/null)
    case $a in
    "/usr/bin/ketctl "* | "/usr/libexec/ketctl-service "* | "/bin/sh /usr/libexec/ketctl-service "*)
      grep -q "^State:.*Z" "$d/status" 2>/dev/null || echo "${d#/proc/} $a" ;;
    esac
  done'
}
none_run() { [ -z "$(kprocs)" ]; }
# The processes one running tunnel has: the service's run (and, with the
# shell service of earlier versions, its child ketctl).
tunnel_procs() { kprocs | grep -c -E '/usr/bin/ketctl (connect|daemon)|ketctl-service run'; }
one_tunnel() {
  n=1
  [ "$(head -c 2 "$R/usr/libexec/ketctl-service")" = '#!' ] && n=2
  [ "$(tunnel_procs)" = "$n" ]
}
no_kettun() { ! rr ip link show kettun >/dev/null 2>&1; }
# Nothing of the switch or the tunnel left: dnsmasq on its own server.
clean() { [ -z "$(dropins)" ] && none_run && no_kettun && lan_is own; }
# The LAN's DNS is consistent with what runs: through the forwarder only
# while a tunnel runs.
consistent() {
  if [ -n "$(dropins)" ]; then [ -n "$(daemon_pid)" ] && lan_is fwd; else lan_is own; fi
}
logs() { rr logread 2>/dev/null; }
no_dropin() { [ -z "$(dropins)" ]; }
nothing_yet() { no_dropin && none_run; }
not_own() { ! lan_is own; }
wan_is_down() { ! wan_is_up; }
has_daemon() { [ -n "$(daemon_pid)" ]; }
same_daemon() { [ "$(daemon_pid)" = "$1" ]; }
new_daemon() { p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$1" ]; }
route_via() { rr ip route show table all | grep -q "via $1"; }
service_running() { rr ubus call service list '{"name":"ketctl"}' | grep -q '"running": true'; }
no_log_of() { ! logs | grep -q -F -- "$1"; }
runs_new_binary() { ! rr readlink "/proc/$(daemon_pid)/exe" | grep -q deleted; }
victim_intact() { [ "$(cat "$R/etc/victim")" = "root only" ]; }
admin_intact() { [ "$(rr cat /tmp/dnsmasq.d/ketctl.conf 2>/dev/null)" = "server=/corp.example/10.99.0.53" ]; }
# login_seen LINES USER PASSWORD: a login with exactly these values since
# line LINES of the provider's log.
login_seen() {
  tail -n +"$(($1 + 1))" "$LAB_DIR/requests.jsonl" | python3 -c '
import json, sys
for line in sys.stdin:
    try:
        body = json.loads(json.loads(line).get("body") or "{}")
    except (ValueError, AttributeError):
        continue
    if body.get("username") == sys.argv[1] and body.get("password") == sys.argv[2]:
        sys.exit(0)
sys.exit(1)' "$2" "$3"
}
log_has() { logs | grep -q -- "$1"; }

# --- verdicts ---------------------------------------------------------------------

fails=0 passes=0 case_fails=0
note() { echo "    $*"; }
evidence() {
  note "LAN asks www.example.lab: '$(lan_answer)' (through the forwarder: $FWD, dnsmasq's own: $OWN)"
  note "drop-ins: $(dropins | tr '\n' ' ')"
  rr sh -c 'ls -la /tmp/dnsmasq*.d 2>/dev/null; cat /var/run/ketctl/dns.switch 2>/dev/null; ls -la /var/run/ketctl /etc/ketctl 2>/dev/null' |
    sed 's/^/    | /'
  kprocs | sed "s/$LAB_PASSWORD/<password>/; s/^/    process: /"
  rr ip -brief link show kettun 2>/dev/null | sed 's/^/    /'
  logs | grep -E 'ketctl|dnsmasq\[|procd' | grep -v 'using only locally-known' | tail -n 25 | cut -c 5- | sed 's/^/    syslog: /'
}
# check WHAT CONDITION...: one check of the case.
check() {
  what=$1
  shift
  if ! "$@"; then
    note "FAIL: $what ($*)"
    case_fails=$((case_fails + 1))
  fi
}
# within SECONDS WHAT CONDITION...: a check that must come true in time.
within() {
  s=$1 what=$2
  shift 2
  rr_wait "$s" "$@" || { note "FAIL: $what, not within $s s ($*)"; case_fails=$((case_fails + 1)); }
}
# quiet SECONDS WHAT CONDITION...: a condition that must hold all along a
# window (a thing that must not happen: a restart after an event).
steady() {
  s=$1 what=$2
  shift 2
  end=$(($(date +%s) + s))
  while [ "$(date +%s)" -lt "$end" ]; do
    "$@" || { note "FAIL: $what ($*)"; case_fails=$((case_fails + 1)); return; }
    sleep 0.5
  done
}

# --- the cases ---------------------------------------------------------------------

# An earlier version kept dnsmasq's own settings in ketctl_* options of
# /etc/config/dhcp and pointed it at the forwarder there: the install puts
# them back (its uci-defaults).
old_switch() {
  rr sh -c "uci -q batch <<-'EOF'
	add_list dhcp.@dnsmasq[0].server='127.0.0.1#15353'
	set dhcp.@dnsmasq[0].noresolv='1'
	add_list dhcp.@dnsmasq[0].ketctl_server='10.99.0.1'
	add_list dhcp.@dnsmasq[0].ketctl_server='10.99.0.1'
	set dhcp.@dnsmasq[0].ketctl_switched='1'
	commit dhcp
	EOF
    /etc/init.d/dnsmasq restart"
  rr_wait 10 not_own
}
dhcp_settings() { rr uci -q show 'dhcp.@dnsmasq[0]' | grep -E '\.(server|noresolv|ketctl_[a-z]*)='; }
case_install_old_switch() {
  BEFORE_INSTALL=old_switch fresh
  check "no ketctl_* options left" test -z "$(rr uci -q show dhcp | grep ketctl_)"
  check "dnsmasq's server back, once, without the forwarder" test "$(dhcp_settings | tr '\n' ' ')" = "dhcp.cfg01411c.server='10.99.0.1' "
  within 15 "dnsmasq answers from its own server" lan_is own
}

luci_zone() {
  rr sh -c 's=$(uci add firewall zone) && uci -q batch <<-EOF
	set firewall.$s.name=vpn
	add_list firewall.$s.device=kettun
	set firewall.$s.masq=1
	commit firewall
	EOF'
}
case_luci_zone() {
  BEFORE_INSTALL=luci_zone fresh
  check "kettun in one zone only" test "$(rr uci -q show firewall | grep -c "device=.*'kettun'")" = 1
  check "no zone of the package beside it" test -z "$(rr uci -q get firewall.ketctl)"
}

case_install_unconfigured() {
  fresh
  steady 3 "nothing runs without a configuration" none_run
  check "dnsmasq on its own server" lan_is own
  check "the log says why" log_has 'disabled'
  check "enabled at install" test -e "$R/etc/rc.d/S95ketctl"
}

case_enable_start() {
  up_and_switched
  check "the tunnel carries the listed network" tunnel_up
  check "the LAN's lookups go through the forwarder" lan_is fwd
  check "session and token on flash, root only" test "$(stat -c %a "$R/etc/ketctl" "$R/etc/ketctl/session.json" "$R/etc/ketctl/token.json" 2>/dev/null | tr '\n' ' ')" = "700 600 600 "
  check "the password in no command line or environment" test -z "$(rr sh -c 'grep -l -F -- "$1" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null' sh "$LAB_PASSWORD")"
  check "one instance of the tunnel" one_tunnel
}

case_start_unchanged() {
  up_and_switched
  before=$(stat -c '%i %Y' "$R/etc/ketctl/session.json" "$R/etc/ketctl/token.json" 2>/dev/null)
  pid=$(daemon_pid)
  init restart
  within 40 "up again after the restart" new_daemon "$pid"
  within 40 "switched again" switched
  check "nothing written to flash" test "$(stat -c '%i %Y' "$R/etc/ketctl/session.json" "$R/etc/ketctl/token.json" 2>/dev/null)" = "$before"
}
case_config_change() {
  up_and_switched
  pid=$(daemon_pid)
  rr sh -c 'uci set ketctl.main.dns=0 && uci commit ketctl'
  steady 3 "a bare uci commit changes nothing" test "$(daemon_pid)" = "$pid"
  rr reload_config
  within 30 "dns 0 through reload_config: the drop-in gone" no_dropin
  within 30 "dns 0: the LAN on dnsmasq's own server" lan_is own
  within 40 "the tunnel up again" tunnel_up
  rr sh -c 'uci set ketctl.main.dns=1 && uci commit ketctl && reload_config'
  within 40 "dns 1 again: switched" switched
}

case_wan_down() {
  up_and_switched
  pid=$(daemon_pid)
  rr ifdown wan
  rr_wait 10 wan_is_down
  steady 4 "WAN down: the instance left alone" same_daemon "$pid"
  check "WAN down: still the same instance" test "$(daemon_pid)" = "$pid"
}

case_wan_same() {
  up_and_switched
  pid=$(daemon_pid)
  # An update that keeps address, gateway and device: a second DNS server.
  rr sh -c 'uci add_list network.wan.dns=10.99.0.53 && uci commit network && ubus call network reload'
  rr_wait 10 rr grep -q 10.99.0.53 /tmp/resolv.conf.d/resolv.conf.auto
  steady 4 "WAN update, same gateway: the instance left alone" same_daemon "$pid"
  check "still switched" switched
}
new_gateway() {
  rr sh -c 'uci set network.wan.gateway=10.99.0.254 && uci commit network && ubus call network reload'
  within 40 "WAN with a new gateway: a new instance" new_daemon "$pid"
}
case_wan_new_gateway() {
  up_and_switched
  pid=$(daemon_pid)
  under_flood "a new gateway" new_gateway
  check "the tunnel's WAN route by the new gateway" route_via 10.99.0.254
}

case_wan_up_after_down() {
  up_and_switched
  rr ifdown wan
  rr_wait 10 wan_is_down
  rr ifup wan
  within 20 "the WAN up again" wan_is_up
  within 40 "one instance up, switched" switched
  check "one tunnel" one_tunnel
}

# The drop-in comes only once the forwarder answered (dns.ready), and a
# second switch (a restart while switched) leaves one drop-in.
case_switch_after_answer() {
  fresh
  configure
  # At the moment the drop-in appears, the instance has answered.
  order=$(rr sh -c 'n=0; while [ $n -lt 400 ]; do
      for f in /tmp/dnsmasq*.d/ketctl.conf; do [ -f "$f" ] && { [ -f /var/run/ketctl/dns.ready ] && echo ready-first || echo dropin-first; exit 0; }; done
      n=$((n + 1)); sleep 0.1; done; echo none')
  check "the drop-in only after the forwarder's first answer" test "$order" = ready-first
  rr_wait 30 switched
  init restart
  within 40 "switched again after a restart" switched
  check "one drop-in" test "$(dropins | grep -c .)" = 1
  check "the forwarder once in it" test "$(rr cat /tmp/dnsmasq.d/ketctl.conf 2>/dev/null | grep -c '^server=127.0.0.1#15353$')" = 1
  init stop
  within 20 "after the stop: dnsmasq's own server" clean
}

crash() {
  rr kill -SEGV "$pid"
  within 60 "a new instance after the crash" new_daemon "$pid"
}
case_crash() {
  up_and_switched
  pid=$(daemon_pid)
  under_flood "a crash" crash
  check "one tunnel" one_tunnel
  check "the guard whole" guard_whole
}

# A stop at each moment of the switch: right after the start, once the pid
# file is there, once the forwarder answered, once the drop-in is written,
# once dnsmasq answers through it.
moment() {
  case $1 in
  start) true ;;
  pidfile) rr test -s /var/run/ketctl/daemon.pid ;;
  ready) rr test -f /var/run/ketctl/dns.ready ;;
  dropin) [ -n "$(dropins)" ] ;;
  switched) lan_is fwd ;;
  esac
}
case_stop_moments() {
  fresh
  configure
  rr_wait 40 switched
  init stop
  for m in start pidfile ready dropin switched; do
    init start
    rr_wait 40 moment "$m" || note "(moment $m not reached)"
    init stop
    within 15 "stop at '$m': nothing left, dnsmasq on its own server" clean
    check "stop at '$m': nothing of the guard left" guard_gone
  done
}

case_disable_reboot() {
  up_and_switched
  init disable
  within 15 "disable: dnsmasq on its own server at once" lan_is own
  reboot
  steady 4 "after the reboot nothing runs" none_run
  check "dnsmasq on its own server" lan_is own
}

case_enabled0_power() {
  up_and_switched
  rr sh -c 'uci set ketctl.main.enabled=0 && uci commit ketctl'
  power_off
  boot
  steady 4 "after the power loss nothing runs" none_run
  check "dnsmasq on its own server" lan_is own
}

case_sigkill() {
  up_and_switched
  pid=$(daemon_pid)
  # The procd instance itself.
  main=$(rr ubus call service list '{"name":"ketctl"}' | rr jsonfilter -e '@.ketctl.instances.*.pid' | head -n 1)
  under_flood "SIGKILL and respawn" rr kill -KILL "${main:-$pid}"
  check "one tunnel" one_tunnel
  check "the guard whole" guard_whole
}

case_ignore_sigterm() {
  up_and_switched
  pid=$(daemon_pid)
  rr kill -STOP "$pid"
  t0=$(date +%s)
  init stop
  check "stop returned within 20 s" test "$(($(date +%s) - t0))" -le 20
  within 15 "the stopped instance is gone, nothing left" clean
}

# The provider is not there yet (its address rejects): the service waits.
provider() {
  case $1 in
  down) "$lab" wan iptables -I INPUT -d 10.99.0.10 -p tcp --dport 443 -j "${2:-REJECT}" ${3:+--reject-with tcp-reset} ;;
  up) while "$lab" wan iptables -D INPUT -d 10.99.0.10 -p tcp --dport 443 -j DROP 2>/dev/null; do :; done
    while "$lab" wan iptables -D INPUT -d 10.99.0.10 -p tcp --dport 443 -j REJECT --reject-with tcp-reset 2>/dev/null; do :; done ;;
  esac
}
case_provider_late() {
  fresh
  provider down REJECT tcp-reset
  configure
  steady 6 "no switch while the provider is not there" no_dropin
  check "the service waits (procd's instance runs)" service_running
  provider up
  within 75 "up once the provider answers" switched
}

# Listed packets that reached the WAN in clear: the lab's WAN drops, and
# counts, what comes to the listed network by rtr0.
wan_listed() { "$lab" wan iptables -L INPUT -nvx | awk '$3 == "DROP" && $6 == "rtr0" && $9 == "10.77.0.0/24" { print $1 }'; }
# Echo requests to the listed network, 500 a second from the LAN's host and
# from the router itself, until flood_end.
flood_start() {
  ip netns exec "$LAB_ROUTER_NS" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$LAN_NS" ip route replace default via 192.168.1.1
  ip netns exec "$LAN_NS" ping -q -n -i 0.002 10.77.0.1 >/dev/null 2>&1 &
  echo $! >"$W/flood.pids"
  ip netns exec "$LAB_ROUTER_NS" ping -q -n -i 0.002 10.77.0.1 >/dev/null 2>&1 &
  echo $! >>"$W/flood.pids"
}
flood_end() {
  [ -f "$W/flood.pids" ] || return 0
  while read -r p; do kill "$p" 2>/dev/null; done <"$W/flood.pids"
  rm -f "$W/flood.pids"
}

# The guard whole: its route, the marking, the set; and nothing of it left.
guard_whole() {
  rr ip route show table 51820 | grep -q '^prohibit default' &&
    rr iptables -t mangle -C OUTPUT -j KETCTL_MARK 2>/dev/null && rr ipset list -n | grep -qx ketctl
}
guard_gone() {
  ! rr ip route show table 51820 2>/dev/null | grep -q . &&
    ! rr iptables -t mangle -S 2>/dev/null | grep -q KETCTL &&
    ! rr ipset list -n 2>/dev/null | grep -qxE 'ketctl|doh|ketctl6|doh6' &&
    ! ip netns exec "$LAB_ROUTER_NS" nft list tables 2>/dev/null | grep -q ketctl
}
no_refusing_route() { ! rr ip route show table 51820 2>/dev/null | grep -q prohibit; }
no_mark_tables() { ! ip netns exec "$LAB_ROUTER_NS" nft list tables 2>/dev/null | grep -q ketctl; }
# under_flood WHAT CMD...: CMD (a restart of some kind) under the flood;
# the tunnel up and switched again after it, and with the guard not one
# listed packet on the WAN in clear meanwhile.
under_flood() {
  # Its own name: within and check set what.
  uf_what=$1
  shift
  "$lab" wan iptables -Z INPUT
  flood_start
  "$@"
  within 60 "$uf_what: switched again" switched
  flood_end
  uf_n=$(wan_listed)
  note "$uf_what: listed packets on the WAN in clear: ${uf_n:-?}"
  check "$uf_what: nothing listed on the WAN in clear" test "$uf_n" = 0
}

# Power lost while up; at the boot the WAN comes late and the provider is
# silent: the saved session brings the tunnel back, without two login
# timeouts first. With the guard (GUARD 1) nothing listed leaves by the
# WAN from the boot on; without it (0) the counter shows what would.
reboot_wan_late() {
  up_and_switched
  [ "$1" = 1 ] || rr sh -c 'uci set ketctl.main.guard=0 && uci commit ketctl'
  power_off
  provider down DROP
  rr sh -c 'uci set network.wan.auto=0 && uci commit network'
  "$lab" wan iptables -Z INPUT
  flood_start
  boot
  steady 3 "nothing runs before the WAN" nothing_yet
  rr sh -c 'uci -q delete network.wan.auto; uci commit network; ifup wan'
  t0=$(date +%s)
  # One login that times out (60 s) at most, then the saved session: well
  # before a second timeout would have ended.
  within 100 "up from the saved session, the provider silent, before two login timeouts" switched
  note "up $(($(date +%s) - t0)) s after the WAN"
  steady 2 "the tunnel stays up" tunnel_up
  flood_end
  n=$(wan_listed)
  note "listed packets on the WAN in clear from the boot on: ${n:-?} (guard $1)"
  if [ "$1" = 1 ]; then
    check "nothing listed on the WAN in clear" test "$n" = 0
  else
    check "the WAN's counter sees listed packets without the guard" test "${n:-0}" -gt 0
  fi
  provider up
}
case_reboot_wan_late() { reboot_wan_late 1; }
case_reboot_wan_late_unguarded() { reboot_wan_late 0; }

case_stale_pid() {
  up_and_switched
  init stop
  rr sh -c 'setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! >/tmp/other.pid'
  other=$(rr cat /tmp/other.pid)
  rr sh -c 'mkdir -p /var/run/ketctl && echo "$1" >/var/run/ketctl/daemon.pid' sh "$other"
  init stop
  check "stop left the other process alone" rr kill -0 "$other"
  rr sh -c 'echo "$1" >/var/run/ketctl/daemon.pid' sh "$other"
  init start
  within 40 "started beside it" switched
  check "start left the other process alone" rr kill -0 "$other"
  rr kill "$other"
}

# Values that begin with "-", with blanks, quotes and a command: passed as
# they are (the provider's log shows the login), run nowhere.
case_dash_values() {
  fresh
  odd_user='-Xalice bob'
  odd_pass="-p4ss 'w\"o \$(touch /tmp/pwned) \`touch /tmp/pwned\`"
  lines=$(wc -l <"$LAB_DIR/requests.jsonl")
  USER_NAME=$odd_user PASSWORD=$odd_pass configure
  within 30 "the login with the values as they are" login_seen "$lines" "$odd_user" "$odd_pass"
  check "no command of the password ran" rr test ! -e /tmp/pwned
  check "the password in no log" no_log_of -p4ss
  check "the service still runs" service_running
}

# stop soon after start keeps the fresh session on flash; stops at once.
case_concurrent_stops() {
  up_and_switched
  init stop
  bad=0
  for i in 1 2 3 4 5 6 7 8; do
    # A different session on flash: the fresh one must replace it.
    rr sh -c 'printf " " >>/etc/ketctl/session.json'
    planted=$(md5sum <"$R/etc/ketctl/session.json")
    init start
    rr_wait 40 tunnel_up || note "(run $i not up)"
    pids=
    for j in 1 2 3; do
      rr /etc/init.d/ketctl stop >"$W/stop.$j" 2>&1 &
      pids="$pids $!"
    done
    # shellcheck disable=SC2086 # one word a pid
    wait $pids
    if [ "$(md5sum <"$R/etc/ketctl/session.json")" = "$planted" ]; then
      bad=$((bad + 1))
    fi
    # rc.common's own line for a service procd has deleted already.
    check "run $i: no error from the concurrent stops" test -z "$(grep -v -h 'ubus call service delete .* (Not found)' "$W"/stop.?)"
  done
  check "the fresh session on flash after every stop ($bad of 8 lost)" test "$bad" = 0
  check "no temporary file left" test -z "$(find "$R/etc/ketctl" -name '*.tmp*' -o -name '.*')"
  within 15 "nothing left" clean
}

# Several dnsmasq instances: a second one on its own port and conf-dir,
# a third disabled; every instance switched, and back.
second_dnsmasq() {
  rr sh -c "uci -q batch <<-'EOF'
	set dhcp.guest=dnsmasq
	set dhcp.guest.port='5353'
	set dhcp.guest.ubus='0'
	set dhcp.guest.cachesize='0'
	add_list dhcp.guest.rebind_domain='example.lab'
	set dhcp.guest.confdir='/tmp/dnsmasq.guest.d'
	set dhcp.guest.resolvfile='/tmp/resolv.conf.d/resolv.conf.auto'
	set dhcp.guest.leasefile='/tmp/guest.leases'
	set dhcp.off=dnsmasq
	set dhcp.off.disabled='1'
	set dhcp.off.ubus='0'
	commit dhcp
	EOF
    /etc/init.d/dnsmasq restart"
}
guest_answer() { ip netns exec "$LAN_NS" dig +short +tries=1 +time=2 -p 5353 @192.168.1.1 www.example.lab A 2>/dev/null | head -n 1; }
guest_is() { [ "$(guest_answer)" = "$1" ]; }
case_several_dnsmasq() {
  BEFORE_INSTALL=second_dnsmasq fresh
  rr_wait 20 guest_is "$OWN" || note "(the second dnsmasq does not answer: '$(guest_answer)')"
  dhcp=$(md5sum <"$R/etc/config/dhcp")
  configure
  within 40 "switched" switched
  within 20 "the second instance through the forwarder too" guest_is "$FWD"
  check "a drop-in in each conf-dir" test "$(dropins | tr '\n' ' ')" = "/tmp/dnsmasq.d/ketctl.conf /tmp/dnsmasq.guest.d/ketctl.conf "
  init stop
  within 20 "the first back on its own server" clean
  within 20 "the second back" guest_is "$OWN"
  check "/etc/config/dhcp unchanged" test "$(md5sum <"$R/etc/config/dhcp")" = "$dhcp"
}

# The migration at a later start (an older backup restored, say): once,
# then a look-up only.
case_migration() {
  fresh
  old_switch
  rr /usr/libexec/ketctl-service migrate
  check "no ketctl_* options left" test -z "$(rr uci -q show dhcp | grep ketctl_)"
  check "the server once, without the forwarder" test "$(dhcp_settings | tr '\n' ' ')" = "dhcp.cfg01411c.server='10.99.0.1' "
  within 15 "dnsmasq on its own server" lan_is own
  at=$(stat -c '%i %Y' "$R/etc/config/dhcp")
  rr /usr/libexec/ketctl-service migrate
  check "the second time writes nothing" test "$(stat -c '%i %Y' "$R/etc/config/dhcp")" = "$at"
}

upgrade() {
  install
  within 40 "a new instance after the upgrade" new_daemon "$old"
}
case_upgrade() {
  up_and_switched
  old=$(daemon_pid)
  under_flood "an upgrade while running" upgrade
  check "the instance runs the new binary" runs_new_binary
  check "still enabled" test -e "$R/etc/rc.d/S95ketctl"
}

# With option guard 0 the service keeps none: no refusing route while it
# runs, and a restart and a stop leave nothing of a guard behind.
case_unguarded_life() {
  up_and_switched
  rr sh -c 'uci set ketctl.main.guard=0 && uci commit ketctl && reload_config'
  within 40 "guard 0 through reload_config: no refusing route" no_refusing_route
  within 40 "switched again" switched
  check "no mark tables of the instance" no_mark_tables
  init restart
  within 40 "switched after a restart" switched
  init stop
  within 15 "stop: nothing left" clean
  check "stop: nothing of a guard left" guard_gone
}

# File safety: the service writes and removes only its own files.
confdir_case() { # CONFDIR: files beside and inside survive every way out
  rr sh -c 'uci set "dhcp.@dnsmasq[0].confdir=$1" && uci commit dhcp && /etc/init.d/dnsmasq restart' sh "$1"
}
precious() {
  # The conf-dirs themselves made beforehand: dnsmasq's init script makes
  # them with an unquoted mkdir, which these names defeat.
  mkdir -p "$R/etc/precious" "$R/etc/glob" "$R/etc/precious x" "$R/etc/glob/* x"
  echo keep >"$R/etc/precious/a" && echo keep >"$R/etc/precious/b"
  echo keep >"$R/etc/glob/a" && echo keep >"$R/etc/glob/b"
}
intact() { [ "$(cat "$R/etc/precious/a" "$R/etc/precious/b" "$R/etc/glob/a" "$R/etc/glob/b" 2>/dev/null)" = "keep
keep
keep
keep" ]; }
case_confdir_blank() {
  fresh
  precious
  confdir_case '/etc/precious x'
  configure
  rr_wait 40 tunnel_up
  rr_wait 10 lan_is fwd
  init stop
  rr /usr/libexec/ketctl-service dns-off
  DNS=0 configure
  rr_wait 40 tunnel_up
  init disable
  check "nothing of /etc/precious deleted" intact
}
case_confdir_glob() {
  fresh
  precious
  confdir_case '/etc/glob/* x'
  configure
  rr_wait 40 tunnel_up
  init stop
  rr /usr/libexec/ketctl-service dns-off
  check "nothing of /etc/glob deleted" intact
}

# A conf-dir in /tmp that dnsmasq has not made yet, made by a local user
# with a link to a root-only file: the file stays as it was.
planted() {
  rr sh -c 'echo "root only" >/etc/victim && chmod 0600 /etc/victim
    uci set "dhcp.@dnsmasq[0].confdir=/tmp/dnsmasq.late.d" && uci commit dhcp
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "mkdir /tmp/dnsmasq.late.d && ln -s /etc/victim /tmp/dnsmasq.late.d/.ketctl.conf.tmp"'
  [ "$(rr stat -c %u /tmp/dnsmasq.late.d 2>/dev/null)" = 65534 ] || note "FAIL: the user's directory was not made"
}
case_planted_link() {
  fresh
  planted
  configure
  rr_wait 40 tunnel_up
  steady 3 "the root-only file unchanged" victim_intact
  check "no drop-in in the user's directory" rr test ! -e /tmp/dnsmasq.late.d/ketctl.conf
  init stop
  check "the root-only file unchanged after stop" victim_intact
}

# An administrator's own ketctl.conf in the conf-dir: never overwritten or
# removed.
case_admin_dropin() {
  fresh
  rr sh -c 'echo "server=/corp.example/10.99.0.53" >/tmp/dnsmasq.d/ketctl.conf'
  configure
  rr_wait 40 tunnel_up
  steady 3 "the admin's file unchanged while up" admin_intact
  init stop
  check "the admin's file unchanged after stop" admin_intact
  rr /usr/libexec/ketctl-service dns-off
  check "the admin's file unchanged after dns-off" admin_intact
}

all="install_old_switch luci_zone install_unconfigured enable_start start_unchanged config_change
  wan_down wan_same wan_new_gateway wan_up_after_down switch_after_answer crash stop_moments
  disable_reboot enabled0_power sigkill ignore_sigterm provider_late reboot_wan_late
  reboot_wan_late_unguarded stale_pid
  dash_values concurrent_stops several_dnsmasq migration upgrade unguarded_life
  confdir_blank confdir_glob planted_link admin_dropin"
for c in ${SERVICE_CASES:-$all}; do
  t0=$(date +%s)
  case_fails=0
  rr sh -c 'logger -t case "--- '"$c"'"' 2>/dev/null
  "case_$c"
  if [ "$case_fails" = 0 ]; then
    echo "PASS $c ($(($(date +%s) - t0)) s)"
    passes=$((passes + 1))
  else
    echo "FAIL $c ($(($(date +%s) - t0)) s)"
    evidence
    fails=$((fails + 1))
  fi
  provider up
done
echo "openwrt service (real): $passes passed, $fails failed, $(($(date +%s) - started)) s"
[ "$fails" = 0 ]
