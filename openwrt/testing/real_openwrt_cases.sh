#!/bin/sh
# The cases of real_openwrt.sh, run as the first process of the router's
# PID namespace, in its root, under busybox sh (OpenWrt's shell). Being
# the namespace's first process, this shell reaps what is left to it, and
# `kill -KILL -1` ends every other process of the router (a power loss).
#
# The router: /etc is its flash (put back from /harness/etc.tar before
# each case), /tmp (and /var, a link to it) its RAM; /harness holds the
# package's files, the stand-in ketctl and that binary's log.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
FWD='127.0.0.1#15353'
# What dnsmasq loads with the user's own settings.
orig="servers=192.0.2.53 no-resolv=no"
KLOG=/harness/ketctl/ketctl.log
fails=0
passes=0

say() { echo "    $*"; }
# A step of the case, also into syslog to read the logs by.
step() { logger -t case "$*"; }

# --- the router's life -----------------------------------------------------

# What OpenWrt's boot does before the init scripts: its RAM directories,
# then logd (here busybox syslogd), ubusd and procd; then, as procd's rcS,
# every enabled S script with "boot", in order.
boot() {
	syslogd -n -O /tmp/messages &
	ubusd >/tmp/ubusd.log 2>&1 &
	n=0
	while [ ! -S /var/run/ubus/ubus.sock ] && [ "$n" -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
	procd -S >/tmp/procd.log 2>&1 &
	n=0
	until ubus list service >/dev/null 2>&1; do
		n=$((n + 1))
		[ "$n" -lt 50 ] || { echo "procd is not on ubus:"; cat /tmp/ubusd.log /tmp/procd.log; exit 1; }
		sleep 0.1
	done
	for s in /etc/rc.d/S*; do
		[ -x "$s" ] && "$s" boot >>/tmp/boot.log 2>&1
	done
	# On a router netifd is there long before anyone brings the WAN up.
	wait_for 10 ubus list network.interface.wan >/dev/null 2>&1 || say "(netifd is not on ubus)"
}

# reboot: every process gets SIGTERM, then SIGKILL, as procd's own
# shutdown sends after the K scripts (not run here), and RAM is lost.
# power: SIGKILL at once.
down() {
	if [ "$1" = reboot ]; then
		kill -TERM -1 2>/dev/null
		sleep 1
	fi
	kill -KILL -1 2>/dev/null
	sleep 0.3
	rm -rf /tmp/* /tmp/.uci
	mkdir -p /tmp/run/ubus /tmp/lock /tmp/state /tmp/etc /tmp/.uci
}

# A router out of the box with the WAN up, and the package installed as
# opkg does (default_postinst: uci-defaults, then enable and start).
fresh() {
	down power
	# The router's own /etc, in its root: its flash, put back below.
	# shellcheck disable=SC2114
	rm -rf /etc /harness/ketctl/*
	tar xf /harness/etc.tar -C /
	echo secret >/harness/ketctl/password
	/etc/init.d/network enable
	/etc/init.d/dnsmasq enable
	boot
	wan up
	# The user's own upstream server, to be found again after every case.
	uci add_list 'dhcp.@dnsmasq[0].server=192.0.2.53'
	uci commit dhcp
	reload_config
	wait_for 20 dns_orig || say "(dnsmasq did not load 192.0.2.53: $(cat /var/run/dnsmasq.effective))"
	${before_install:-:}
	install_pkg
}

install_pkg() {
	cp /harness/pkg/ketctl /usr/bin/ketctl
	cp /harness/pkg/ketctl.service /usr/libexec/ketctl-service
	cp /harness/pkg/ketctl.init /etc/init.d/ketctl
	[ -f /etc/config/ketctl ] || cp /harness/pkg/ketctl.config /etc/config/ketctl
	chmod 0600 /etc/config/ketctl
	mkdir -p /etc/uci-defaults
	cp /harness/pkg/ketctl.defaults /etc/uci-defaults/90-ketctl
	# shellcheck source=/dev/null
	(cd /etc/uci-defaults && . ./90-ketctl) && rm -f /etc/uci-defaults/90-ketctl
	uci commit
	/etc/init.d/ketctl enable
	/etc/init.d/ketctl start
}

# The user's configuration, saved as LuCI saves it: uci commit, then
# reload_config, whose config.change events fire procd's reload triggers.
configure() {
	step configure
	uci -q batch <<-EOF
		set ketctl.main.server=vpn.example.net
		set ketctl.main.username=alice
		set ketctl.main.password=secret
		set ketctl.main.dns=1
		set ketctl.main.enabled=1
		commit ketctl
	EOF
	reload_config
}

# What /sbin/reload_config does: a config.change event for each package
# whose file changed since the last call.
reload_config() {
	step reload_config
	mkdir -p /var/run/config.check
	for cf in /etc/config/*; do
		pk=${cf##*/}
		cmp -s "$cf" "/var/run/config.check/$pk" && continue
		cp "$cf" "/var/run/config.check/$pk"
		ubus call service event "{\"type\":\"config.change\",\"data\":{\"package\":\"$pk\"}}"
	done
}

# wan up|down|renew [GATEWAY]: what netifd would announce.
wan() {
	step "wan $*"
	case $1 in
	renew) ubus call network.interface.wan renew "{\"gateway\":\"${2:-198.51.100.1}\"}" ;;
	*) ubus call "network.interface.wan" "$1" ;;
	esac || say "(wan $1: netifd did not answer)"
}

# --- what can be seen ------------------------------------------------------

wait_for() {
	t=$1
	shift
	n=0
	while ! "$@"; do
		n=$((n + 1))
		[ "$n" -ge $((t * 5)) ] && return 1
		sleep 0.2
	done
}

dns_is() { [ "$(cat /var/run/dnsmasq.effective 2>/dev/null)" = "$1" ]; }
dns_to_us() { grep -q "$FWD" /var/run/dnsmasq.effective 2>/dev/null; }
dns_orig() { dns_is "$orig"; }

# (The helpers share the script's variables, as POSIX sh has no `local`:
# each uses names of its own.)
# Processes whose command line names the stand-in binary or the service
# script: "PID ARGS".
procs() {
	for pd in /proc/[0-9]*; do
		a=$({ tr '\0' ' ' <"$pd/cmdline"; } 2>/dev/null)
		case $a in
		*/harness/ketctl.sh* | *ketctl-service*)
			grep -q '^State:.*Z' "$pd/status" 2>/dev/null || echo "${pd#/proc/} $a"
			;;
		esac
	done
}
# The stand-in instances (connect or daemon) that run.
tunnels() { procs | grep -E 'ketctl\.sh (connect|daemon)' | sed 's/ [^ ]*$//; s/ secret//'; }
ntunnels() { tunnels | grep -c .; }
no_procs() { [ -z "$(procs)" ]; }
one_up() { [ "$(ntunnels)" = 1 ] && dns_to_us; }

# dnsmasq forwards to the forwarder only while one instance runs.
consistent() {
	if dns_to_us; then [ "$(ntunnels)" = 1 ]; else true; fi
}

# dnsmasq's settings in /etc/config/dhcp, and the package's options there.
dhcp_conf() { uci -q show 'dhcp.@dnsmasq[0]' | grep -E '\.(server|noresolv|ketctl_[a-z]*)='; }
no_leftovers() { ! uci -q show dhcp | grep -q '\.ketctl_'; }

# The checks of the cases below.
clean() { dns_orig && no_procs; }
settled() { dns_orig && no_procs && no_leftovers; }
switched_once_then_back() { [ "$twice" = "servers=$FWD no-resolv=yes" ] && dns_orig && no_leftovers; }
migrated() { no_leftovers && dns_orig && [ "$(uci -q get 'dhcp.@dnsmasq[0].server')" = 192.0.2.53 ]; }
still_one() { [ "$(tunnel_pid)" = "$p" ] && [ "$(connects_since)" = 0 ] && consistent; }
left_alone() { [ "$(tunnel_pid)" = "$p" ] && [ "$(connects_since)" = 0 ] && one_up; }
reconnected() { [ "$(connects_since)" -ge 1 ] && one_up; }
one_zone() { [ "$(zones_with_kettun)" = 1 ]; }

mark() {
	kmark=$({ wc -l <"$KLOG"; } 2>/dev/null || echo 0)
	smark=$({ wc -l </tmp/messages; } 2>/dev/null || echo 0)
}
connects_since() { tail -n +$((kmark + 1)) "$KLOG" 2>/dev/null | grep -c ' connect '; }

evidence() {
	say "dnsmasq loaded: $(cat /var/run/dnsmasq.effective 2>/dev/null || echo '(not running)')"
	for f in /tmp/dnsmasq.d/* /tmp/dnsmasq.*.d/*; do
		[ -e "$f" ] && say "conf-dir $f: $(tr '\n' ' ' <"$f")"
	done
	dhcp_conf | while IFS= read -r l; do say "/etc/config/dhcp: $l"; done
	procs | sed 's/ secret / <password> /' | while IFS= read -r l; do say "process: $l"; done
	tail -n +$((kmark + 1)) "$KLOG" 2>/dev/null | tail -n 8 | while IFS= read -r l; do say "ketctl.log: $l"; done
	tail -n +$((smark + 1)) /tmp/messages 2>/dev/null | grep -E 'ketctl|dnsmasq|procd' | tail -n 8 |
		grep -v 'jsonfilter: not found' | cut -c 17- | while IFS= read -r l; do say "syslog: $l"; done
}

# verdict NAME CONDITION... : PASS when the condition holds, with the
# evidence either way.
verdict() {
	name=$1
	shift
	if "$@"; then
		echo "PASS $name"
		passes=$((passes + 1))
	else
		echo "FAIL $name ($*)"
		fails=$((fails + 1))
	fi
	evidence
}

# Configured and up: dnsmasq switched to the forwarder.
up_and_switched() {
	fresh
	mark
	configure
	wait_for 15 one_up || say "(not switched after 15 s)"
}

# --- the cases --------------------------------------------------------------

# `disable` keeps the service from starting at boot; after the reboot
# nothing serves the forwarder, so dnsmasq must not be sent to it.
case_disable_reboot() {
	up_and_switched
	/etc/init.d/ketctl disable
	down reboot
	boot
	wan up
	mark
	sleep 6
	verdict "disable, then reboot: dnsmasq has its own servers, no ketctl runs" clean
}

# `enabled 0` saved, and the power goes before anything else runs.
case_enabled0_power() {
	up_and_switched
	uci set ketctl.main.enabled=0
	uci commit ketctl
	down power
	boot
	wan up
	mark
	sleep 6
	verdict "enabled 0, then power loss: dnsmasq has its own servers, no ketctl runs" clean
}

# `stop` at every moment of the switch: from the start of the service to
# well after dnsmasq was switched, in steps of a quarter second.
case_stop_during_switch() {
	fresh
	uci set ketctl.main.enabled=1
	uci set ketctl.main.dns=1
	uci set ketctl.main.server=vpn.example.net
	uci set ketctl.main.username=alice
	uci set ketctl.main.password=secret
	uci commit ketctl
	bad=
	for d in 0 0.25 0.5 0.75 1 1.25 1.5 1.75 2 2.25 2.5 2.75 3 3.5 4; do
		/etc/init.d/ketctl start
		sleep "$d"
		/etc/init.d/ketctl stop
		# The stop has returned; what it left is given 8 s to go.
		if ! wait_for 8 settled; then
			bad="$bad $d"
			say "8 s after a stop at ${d}s: dnsmasq $(cat /var/run/dnsmasq.effective);" \
				"dhcp: $(dhcp_conf | tr '\n' ' ')"
			procs | sed 's/ secret / <password> /' | while IFS= read -r l; do say "  left: $l"; done
			tail -n 4 "$KLOG" | while IFS= read -r l; do say "  ketctl.log: $l"; done
		fi
	done
	mark
	[ -n "$bad" ] && say "stops that left dnsmasq or a process behind, seconds after start:$bad"
	verdict "stop at every moment of the switch: dnsmasq back, nothing left" test -z "$bad"
}

# Two switches in a row (a reload and a restart while switched), then
# stop: dnsmasq must forward to the forwarder alone, listed once, then get
# the user's own servers back.
case_two_switches() {
	up_and_switched
	/etc/init.d/ketctl reload
	wait_for 15 one_up
	/etc/init.d/ketctl restart
	wait_for 15 one_up
	twice=$(cat /var/run/dnsmasq.effective)
	say "while switched the second time: $twice"
	# dnsmasq asks every server it has, the fastest most: a server of the
	# user's left beside the forwarder takes part of the queries.
	say "forwarder listed $(echo "$twice" | grep -o "$FWD" | grep -c .) time(s);" \
		"other servers beside it: $(echo "$twice" | sed -n 's/^servers=\([^n]*\) no-resolv.*/\1/p' | tr ' ' '\n' | grep -v -x -F "$FWD" | tr '\n' ' ')"
	/etc/init.d/ketctl stop
	sleep 2
	mark
	verdict "two switches in a row, then stop: forwarder once, then dnsmasq's own servers" \
		switched_once_then_back
}

# /etc/config/dhcp as an earlier version left it when the power went
# while switched: the package's upgrade must put the user's settings back.
old_dhcp() {
	uci -q batch <<-EOF
		delete dhcp.@dnsmasq[0].server
		add_list dhcp.@dnsmasq[0].server='$FWD'
		set dhcp.@dnsmasq[0].noresolv=1
		add_list dhcp.@dnsmasq[0].ketctl_server=192.0.2.53
		set dhcp.@dnsmasq[0].ketctl_noresolv=
		set dhcp.@dnsmasq[0].ketctl_switched=1
		commit dhcp
	EOF
}
case_migration() {
	before_install=old_dhcp
	fresh
	before_install=
	mark
	configure
	wait_for 15 one_up
	/etc/init.d/ketctl stop
	sleep 2
	verdict "old ketctl_* options in /etc/config/dhcp: gone, the user's servers back" migrated
}

tunnel_pid() { tunnels | awk 'NR == 1 {print $1}'; }

# The WAN goes down: nothing to reconnect to; the instance is left as it
# is until the WAN is back, and dnsmasq forwards to the forwarder only
# while it runs.
case_wan_down() {
	up_and_switched
	p=$(tunnel_pid)
	mark
	wan down
	sleep 6
	verdict "WAN down: the instance is left alone, dnsmasq consistent" still_one
	say "instance before: $p, after: $(tunnel_pid)"
}

# A DHCP renewal with the same gateway: nothing to do.
case_wan_same() {
	up_and_switched
	p=$(tunnel_pid)
	mark
	wan renew 198.51.100.1
	sleep 6
	verdict "WAN update, same gateway: the instance is left alone" left_alone
}

# A new gateway: the saved session's WAN route is stale; a new connect.
case_wan_new() {
	up_and_switched
	mark
	wan renew 198.51.100.254
	wait_for 20 reconnected
	verdict "WAN update, new gateway: connects again" reconnected
}

# Down, then up: once the WAN is back, one instance is up and dnsmasq
# forwards to it (whether it connected again is shown, not judged: with
# the same gateway the saved routes still hold).
case_wan_up_after_down() {
	up_and_switched
	wan down
	sleep 8
	mark
	wan up
	sleep 4
	wait_for 20 one_up
	verdict "WAN up after down: one instance up, dnsmasq through it" one_up
	say "connects since the WAN came back: $(connects_since)"
}

# The user made a zone for kettun in LuCI before installing: an anonymous
# section, as LuCI's firewall page adds it.
luci_zone() {
	s=$(uci add firewall zone)
	uci -q batch <<-EOF
		set firewall.$s.name=vpn
		add_list firewall.$s.device=kettun
		set firewall.$s.input=REJECT
		set firewall.$s.output=ACCEPT
		set firewall.$s.forward=REJECT
		set firewall.$s.masq=1
		commit firewall
	EOF
}
zones_with_kettun() { uci -q show firewall | grep -E "\.(device|network)=.*'kettun'" | grep -c .; }
case_luci_zone() {
	before_install=luci_zone
	fresh
	before_install=
	mark
	uci -q show firewall | grep -E "kettun|\.name='(vpn|ketctl)'" | while IFS= read -r l; do say "firewall: $l"; done
	verdict "zone made in LuCI: kettun in one zone only" one_zone
}

# stop while a run starts: a WAN-triggered reload and a stop at once, a
# few times with different offsets. Afterwards, either nothing runs and
# dnsmasq has its own servers, or one instance runs and dnsmasq forwards
# to it.
case_concurrent() {
	up_and_switched
	bad=
	for d in 0 0.3 0.6 1 1.5; do
		/etc/init.d/ketctl start
		sleep 3
		/etc/init.d/ketctl reload &
		r=$!
		sleep "$d"
		/etc/init.d/ketctl stop
		wait "$r"
		sleep 4
		if ! { no_procs && dns_orig; } && ! one_up; then
			bad="$bad $d"
			say "stop ${d}s into a reload: dnsmasq $(cat /var/run/dnsmasq.effective); $(ntunnels) instance(s)"
		fi
	done
	mark
	verdict "concurrent stop and run: all or nothing" test -z "$bad"
}

all="disable_reboot enabled0_power stop_during_switch two_switches migration wan_down wan_same wan_new wan_up_after_down luci_zone concurrent"
for c in ${REAL_OPENWRT_CASES:-$all}; do
	echo "--- $c"
	"case_$c"
	# Whole logs of the case, for a look by hand (REAL_OPENWRT_KEEP).
	cp /tmp/messages "/harness/messages.$c" 2>/dev/null
	cp "$KLOG" "/harness/ketctl.log.$c" 2>/dev/null
done
down power
echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
