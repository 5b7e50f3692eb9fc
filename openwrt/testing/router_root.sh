# shellcheck shell=sh
# A private OpenWrt 23.05 router for tests, made of OpenWrt's own programs:
# procd, ubusd, ubus, uci, jsonfilter, jshn, logd/logread, validate_data,
# netifd, rpcd, uhttpd and ucode, built by ../shared/openwrt/build.sh into a
# stage cached in the build tree; base-files' rc.common, functions.sh and
# init scripts, procd.sh, the network, log, dnsmasq, rpcd and uhttpd init
# scripts and their stock configuration from the same folder's archive;
# busybox as the router's shell and tools. Nothing of them is kept here.
#
# The router runs inside a network namespace the caller gives (the lab's
# router, say), in mount and PID namespaces of its own. Its first process
# reaps orphans as init does; ending it ends every process of the router, and
# the mounts exist only in the router's mount namespace, so nothing of the
# machine changes. The root is a directory of the caller's: its /etc is the
# router's flash, its /tmp (a tmpfs, /var links to it) the RAM.
#
# Sourced. Host side, as root:
#   rr_stage BUILD          builds the stage once (in BUILD/openwrt-stage),
#                           sets RR_STAGE; false after a SKIP line when the
#                           sources are absent (KETCTL_OPENWRT_SRC, default
#                           <repo>/../shared/openwrt)
#   rr_root R               assembles the router's root in R
#   rr_package R BUILD      the package's files (openwrt/Makefile's install
#                           section: the build's programs, files/) for
#                           rr_install, in R/rr/pkg
#   rr_start R NETNS        starts the router (RR_PID: its first process)
#   rr CMD...               runs CMD in the router (its namespaces and root,
#                           a clean environment but the assignments in
#                           RR_ENV: ASAN_OPTIONS for a sanitized build, say;
#                           procd passes its own on to the instances)
#   rr_stop                 ends the router and everything in it
# In the router (`rr sh -c '. /rr/router_root.sh; rr_boot'`, or rr_in FUNC):
#   rr_boot                 what OpenWrt's boot does: RAM directories,
#                           ubusd, procd (-S), then /etc/rc.d/S* boot
#   rr_down reboot|power    reboot: K* shutdown, SIGTERM, SIGKILL after 5 s;
#                           power: SIGKILL at once; RAM emptied either way
#   rr_install              opkg install of /rr/pkg (prerm of an installed
#                           version, conffiles kept, postinst: uci-defaults,
#                           enable, start; PKG_UPGRADE=1 over an installed one)
#   rr_wait SECONDS CMD...  until CMD succeeds, false after SECONDS
# RR_TOP must name the repository's top before this is sourced on the host.

RR_PATH=/usr/sbin:/usr/bin:/sbin:/bin

rr_wait() {
	rr_w_end=$(($(date +%s) + $1))
	shift
	until "$@"; do
		[ "$(date +%s)" -lt "$rr_w_end" ] || return 1
		sleep 0.1
	done
}

# --- host side ---------------------------------------------------------------

rr_skip() {
	echo "SKIP: $*"
	if [ "${KETCTL_REQUIRE_ALL:-}" = 1 ]; then
		echo "KETCTL_REQUIRE_ALL=1: failing instead" >&2
		exit 1
	fi
	return 1
}

rr_stage() {
	rr_src=${KETCTL_OPENWRT_SRC:-$RR_TOP/../shared/openwrt}
	[ -x "$rr_src/build.sh" ] || [ -f "$rr_src/build.sh" ] ||
		{ rr_skip "OpenWrt's programs: no $rr_src (KETCTL_OPENWRT_SRC)"; return 1; }
	RR_SRC=$(cd "$rr_src" && pwd)
	RR_STAGE=$1/openwrt-stage
	mkdir -p "$1"
	# One build for every test that shares the build tree.
	if ! flock "$1/openwrt-stage.lock" env STAGE="$RR_STAGE" JOBS="${JOBS:-2}" sh "$RR_SRC/build.sh" \
		>"$1/openwrt-stage.log" 2>&1; then
		echo "rr_stage: the build of OpenWrt's programs failed:" >&2
		tail -n 20 "$1/openwrt-stage.log" >&2
		return 2
	fi
}

# The host's C library directory and dynamic loader, which the router's
# programs (built here, not with OpenWrt's musl) need.
rr_libc() {
	rr_l=$(ldd "$(command -v ip)")
	printf '%s\n' "$rr_l" | awk '/ld-linux/ {print $1}'
	printf '%s\n' "$rr_l" | awk '/libc\.so/ {print $3}'
}

rr_root() {
	R=$1
	mkdir -p "$R" && R=$(cd "$R" && pwd)
	for d in bin sbin usr/bin usr/sbin usr/lib usr/libexec usr/share etc/config etc/init.d etc/rc.d \
		etc/uci-defaults etc/ssl/certs lib/functions lib/config lib/netifd lib/upgrade/keep.d \
		usr/lib/opkg/info proc sys dev tmp root rr overlay; do
		mkdir -p "$R/$d"
	done
	ln -sfn tmp "$R/var"
	ln -sfn tmp/run "$R/run"
	# OpenWrt's programs as the stage installed them, in the router's
	# places for them.
	cp -a "$RR_STAGE/usr/." "$R/usr/"
	rm -rf "$R/usr/include" "$R"/usr/lib/*.a "$R/usr/lib/pkgconfig"
	for p in uci procd ubusd logd logread validate_data netifd rpcd; do
		for d in sbin bin; do [ -e "$R/usr/$d/$p" ] && ln -sfn "/usr/$d/$p" "$R/sbin/$p"; done
	done
	for d in sbin bin; do [ -e "$R/usr/$d/ubus" ] && ln -sfn "/usr/$d/ubus" "$R/bin/ubus"; done
	ln -sfn jsonpath "$R/usr/bin/jsonfilter"
	# procd preloads it into instances whose output goes to syslog.
	mkdir -p "$R/lib" && ln -sfn /usr/lib/libsetlbf.so "$R/lib/libsetlbf.so"
	# busybox: the router's shell and tools.
	cp "$(command -v busybox)" "$R/bin/busybox"
	for a in $(busybox --list); do
		[ -e "$R/bin/$a" ] || [ -e "$R/sbin/$a" ] || ln -s busybox "$R/bin/$a"
	done
	# What the router has and Debian's busybox lacks or does otherwise:
	# ip-full, iptables-nft, ipset, flock (OpenWrt's busybox has it),
	# Debian's dnsmasq.
	cp "$(command -v ip)" "$R/usr/sbin/ip"
	cp "$(command -v ipset)" "$R/usr/sbin/ipset"
	cp "$(command -v xtables-nft-multi)" "$R/usr/sbin/xtables-nft-multi"
	for t in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore; do
		ln -sfn xtables-nft-multi "$R/usr/sbin/$t"
	done
	cp "$(command -v flock)" "$R/usr/bin/flock"
	if command -v dnsmasq >/dev/null; then cp "$(command -v dnsmasq)" "$R/usr/sbin/dnsmasq"; fi
	# OpenWrt's shell libraries, init scripts and stock configuration.
	rr_x=$R/rr/openwrt-files
	mkdir -p "$rr_x" && tar -xzf "$RR_SRC/src/openwrt-files.tar.gz" -C "$rr_x" --strip-components=2 || return 1
	rr_b=$rr_x/base-files/files
	cp "$rr_b/etc/rc.common" "$rr_b/etc/passwd" "$rr_b/etc/group" "$rr_b/etc/shadow" "$rr_b/etc/shells" \
		"$rr_b/etc/protocols" "$rr_b/etc/services" "$R/etc/"
	# The users packages add at install (dnsmasq's, ubus's).
	printf 'dnsmasq:x:453:453:dnsmasq:/var:/bin/false\nubus:x:81:81:ubus:/var/run/ubus:/bin/false\n' >>"$R/etc/passwd"
	printf 'dnsmasq:x:453:\nubus:x:81:\n' >>"$R/etc/group"
	cp "$rr_b/lib/functions.sh" "$R/lib/"
	cp "$rr_b"/lib/functions/*.sh "$R/lib/functions/"
	cp "$rr_b/sbin/hotplug-call" "$R/sbin/"
	cp "$rr_b/bin/ipcalc.sh" "$R/bin/"
	cp "$rr_x/system/procd/files/procd.sh" "$R/lib/functions/"
	cp "$rr_x/system/procd/files/reload_config" "$rr_x/system/procd/files/service" "$R/sbin/"
	cp "$rr_x/system/uci/files/lib/config/uci.sh" "$R/lib/config/"
	cp "$rr_x/system/ubox/files/log.init" "$R/etc/init.d/log"
	rr_n=$rr_x/network/config/netifd/files
	cp -R "$rr_n/lib/." "$R/lib/"
	cp -R "$rr_n/sbin/." "$R/sbin/"
	cp -R "$rr_n/etc/hotplug.d" "$R/etc/"
	cp "$rr_n/etc/init.d/network" "$R/etc/init.d/network"
	rr_d=$rr_x/network/services/dnsmasq/files
	cp "$rr_d/dnsmasq.init" "$R/etc/init.d/dnsmasq"
	# Debian's dnsmasq is built without ubus: option ubus '0', as a
	# router's own dnsmasq-nodhcpv6 user would set it.
	sed '/^config dnsmasq/a\	option ubus '"'0'" "$rr_d/dhcp.conf" >"$R/etc/config/dhcp"
	cp "$rr_d/dnsmasq.conf" "$R/etc/dnsmasq.conf"
	mkdir -p "$R/usr/share/dnsmasq" "$R/usr/lib/dnsmasq"
	cp "$rr_d/rfc6761.conf" "$rr_d/dhcpbogushostname.conf" "$R/usr/share/dnsmasq/"
	cp "$rr_d/dhcp-script.sh" "$R/usr/lib/dnsmasq/"
	cp "$rr_x/system/rpcd/files/rpcd.init" "$R/etc/init.d/rpcd"
	cp "$rr_x/system/rpcd/files/rpcd.config" "$R/etc/config/rpcd"
	cp "$rr_x/network/services/uhttpd/files/uhttpd.init" "$R/etc/init.d/uhttpd"
	cp "$rr_x/network/services/uhttpd/files/uhttpd.config" "$R/etc/config/uhttpd"
	if [ -f "$RR_SRC/src/firewall4.tar.gz" ]; then
		tar -xzf "$RR_SRC/src/firewall4.tar.gz" -C "$rr_x" 2>/dev/null
		rr_fw=$(find "$rr_x" -path '*root/etc/config/firewall' | head -n 1)
		[ -n "$rr_fw" ] && cp "$rr_fw" "$R/etc/config/firewall"
	fi
	chmod 0755 "$R"/etc/init.d/* "$R"/sbin/* "$R/bin/ipcalc.sh" 2>/dev/null
	# What config_generate writes for this router: the lab's WAN (wan0,
	# static here: the lab has no DHCP server) and a LAN on lan0.
	cat >"$R/etc/config/system" <<-'EOF'
		config system
			option hostname 'OpenWrt'
			option timezone 'UTC'
			option log_size '64'
	EOF
	cat >"$R/etc/config/network" <<-EOF
		config interface 'loopback'
			option device 'lo'
			option proto 'static'
			option ipaddr '127.0.0.1'
			option netmask '255.0.0.0'

		config interface 'lan'
			option device '${RR_LAN_DEV:-lan0}'
			option proto 'static'
			option ipaddr '${RR_LAN_ADDR:-192.168.1.1}'
			option netmask '255.255.255.0'

		config interface 'wan'
			option device '${RR_WAN_DEV:-wan0}'
			option proto 'static'
			option ipaddr '${RR_WAN_ADDR:-10.99.0.2}'
			option netmask '255.255.255.0'
			option gateway '${RR_WAN_GW:-10.99.0.1}'
			list dns '${RR_WAN_DNS:-10.99.0.1}'
	EOF
	printf '127.0.0.1 localhost\n' >"$R/etc/hosts"
	# The host's OpenSSL looks for its default CA file in its own OPENSSLDIR:
	# there, the router's bundle (/etc/ssl/certs/ca-certificates.crt, which
	# the caller fills).
	rr_ossl=$(openssl version -d 2>/dev/null | sed -n 's/^OPENSSLDIR: "\(.*\)"$/\1/p')
	if [ -n "$rr_ossl" ] && [ "$rr_ossl" != /etc/ssl ]; then
		mkdir -p "$R$rr_ossl"
		ln -sfn /etc/ssl/certs "$R$rr_ossl/certs"
		ln -sfn /etc/ssl/certs/ca-certificates.crt "$R$rr_ossl/cert.pem"
	fi
	printf 'hosts: files dns\n' >"$R/etc/nsswitch.conf"
	# The services OpenWrt enables out of the box that a test of a
	# package needs: logd, netifd, dnsmasq.
	ln -sfn ../init.d/log "$R/etc/rc.d/S12log"
	ln -sfn ../init.d/network "$R/etc/rc.d/S20network"
	ln -sfn ../init.d/dnsmasq "$R/etc/rc.d/S19dnsmasq"
	cp "$RR_TOP/openwrt/testing/router_root.sh" "$R/rr/router_root.sh"
}

# The package as opkg would unpack it, from openwrt/Makefile's install
# section: a $(PKG_INSTALL_DIR)/usr/{bin,libexec}/NAME is the build's
# cmd/NAME/NAME, ./files/X the package's file. R/rr/pkg/root holds the
# files, R/rr/pkg/conffiles the conffiles.
rr_package() {
	R=$1 rr_build=$2
	rr_p=$R/rr/pkg
	rm -rf "$rr_p" && mkdir -p "$rr_p/root"
	rr_mk=$RR_TOP/openwrt/Makefile
	# shellcheck disable=SC2016 # make's $(...), not the shell's
	sed -n '/^define Package\/ketctl\/install/,/^endef/p' "$rr_mk" |
		sed -n 's/^[[:space:]]*\$(INSTALL_\(BIN\|CONF\|DATA\)) \([^ ]*\) \$(1)\([^ ]*\)$/\1 \2 \3/p' |
		while read -r rr_kind rr_from rr_to; do
			# shellcheck disable=SC2016 # make's
			case $rr_from in
			'$(PKG_INSTALL_DIR)'/*) rr_n=${rr_from##*/} && rr_from=$rr_build/cmd/$rr_n/$rr_n ;;
			./*) rr_from=$RR_TOP/openwrt/${rr_from#./} ;;
			esac
			[ -f "$rr_from" ] || { echo "rr_package: missing $rr_from" >&2; return 1; }
			mkdir -p "$rr_p/root${rr_to%/*}"
			cp "$rr_from" "$rr_p/root$rr_to"
			case $rr_kind in BIN) chmod 0755 "$rr_p/root$rr_to" ;; CONF) chmod 0600 "$rr_p/root$rr_to" ;; *) chmod 0644 "$rr_p/root$rr_to" ;; esac
		done || return 1
	sed -n '/^define Package\/ketctl\/conffiles/,/^endef/p' "$rr_mk" | sed '1d;$d' >"$rr_p/conffiles"
}

rr_start() {
	R=$(cd "$1" && pwd) rr_ns=$2
	rr_interp=$(rr_libc | sed -n 1p) rr_libc_so=$(rr_libc | sed -n 2p)
	rr_libdir=$(dirname "$(readlink -f "$rr_libc_so")")
	mkdir -p "$R$rr_libdir" "$R${rr_interp%/*}"
	ln -sfn "$rr_libdir/$(basename "$(readlink -f "$rr_interp")")" "$R$rr_interp"
	# The loader's default path names /lib/<multiarch> as well.
	case $rr_libdir in /usr/lib/*) ln -sfn "../usr/lib/${rr_libdir#/usr/lib/}" "$R/lib/${rr_libdir#/usr/lib/}" ;; esac
	# shellcheck disable=SC2016 # the inner shell's own
	ip netns exec "$rr_ns" unshare --pid --mount --fork --kill-child --propagation private /bin/sh -c '
		set -e
		R=$1 lib=$2
		mount --bind "$lib" "$R$lib"
		mount -o remount,bind,ro "$R$lib"
		mount -t proc proc "$R/proc"
		mount -t sysfs sysfs "$R/sys"
		mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
		mount -t tmpfs -o mode=0755 tmpfs "$R/dev"
		for n in null zero random urandom tty; do
			touch "$R/dev/$n"
			mount --bind "/dev/$n" "$R/dev/$n"
		done
		mkdir -p "$R/dev/net" "$R/dev/shm"
		touch "$R/dev/net/tun"
		mount --bind /dev/net/tun "$R/dev/net/tun"
		# The first process: reaps every orphan, as init does.
		exec python3 -S -c "
import os, time
os.chroot(\"$R\")
os.chdir(\"/\")
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.2)
    except InterruptedError:
        pass
"' sh "$R" "$rr_libdir" </dev/null >"$R.first.log" 2>&1 &
	RR_BG=$!
	RR_PID='' RR_UNSHARE=''
	rr_wait 30 rr_first || { echo "rr_start: the router did not start:" >&2; cat "$R.first.log" >&2; return 1; }
}

# The first process, once it is in the router's root, and the unshare
# above it (ip may run it as a child of its own).
rr_first() {
	for rr_c in $(rr_children "$RR_BG"); do
		for rr_g in $(rr_children "$rr_c"); do
			for rr_h in $rr_g $(rr_children "$rr_g"); do
				[ "$(readlink "/proc/$rr_h/root")" = "$R" ] || continue
				RR_PID=$rr_h
				RR_UNSHARE=$(awk '{print $4}' "/proc/$rr_h/stat")
				return 0
			done
		done
	done
	return 1
}
rr_children() { [ -n "$1" ] && cat /proc/"$1"/task/*/children 2>/dev/null; echo "$1"; }

rr() {
	# shellcheck disable=SC2086 # RR_ENV: assignments, one a word
	nsenter -t "$RR_PID" -m -p -n -r -w /bin/env -i PATH="$RR_PATH" HOME=/root TERM=dumb ${RR_ENV:-} "$@"
}

# rr_in FUNCTION ARGS...: a function of this file, run in the router.
rr_in() {
	# shellcheck disable=SC2016 # the router's shell expands
	rr sh -c '. /rr/router_root.sh && "$@"' sh "$@"
}

rr_stop() {
	[ -n "${RR_UNSHARE:-}" ] || return 0
	# unshare ignores SIGTERM while it waits; its death kills the first
	# process (--kill-child), and with it the PID namespace.
	kill -KILL "$RR_UNSHARE" 2>/dev/null
	wait "$RR_BG" 2>/dev/null
	RR_UNSHARE='' RR_PID=''
}

# --- in the router ------------------------------------------------------------

# The daemon NAME ARGS... in the background, out of the caller's session,
# its output in /tmp/NAME.log.
rr_daemon() {
	rr_dn=$1
	shift
	setsid "$@" </dev/null >>"/tmp/$rr_dn.log" 2>&1 &
}

rr_boot() {
	# /etc/init.d/boot's RAM directories.
	mkdir -p /tmp/run/ubus /tmp/lock /tmp/state /tmp/etc /tmp/.uci /tmp/log /tmp/resolv.conf.d /tmp/sysinfo
	chmod 1777 /tmp/lock /tmp/.uci 2>/dev/null
	[ -e /tmp/resolv.conf ] || ln -sf /tmp/resolv.conf.d/resolv.conf.auto /tmp/resolv.conf
	# /etc/init.d/boot also records the configuration's checksums, which
	# the next reload_config compares against.
	/sbin/reload_config
	rr_daemon ubusd ubusd
	rr_wait 10 test -S /var/run/ubus/ubus.sock || { echo "rr_boot: ubusd did not start" >&2; return 1; }
	rr_daemon procd procd -S
	rr_wait 10 ubus -t 1 list service >/dev/null 2>&1 || { echo "rr_boot: procd is not on ubus" >&2; return 1; }
	# procd's rcS: every start link in order, with "boot".
	for rr_s in /etc/rc.d/S*; do
		[ -x "$rr_s" ] && "$rr_s" boot </dev/null >>/tmp/boot.log 2>&1
	done
	return 0
}

# Every process of the router but its first and this shell.
rr_others() {
	for rr_pd in /proc/[0-9]*; do
		rr_pid=${rr_pd#/proc/}
		[ "$rr_pid" = 1 ] || [ "$rr_pid" = "$$" ] && continue
		# This shell's own subshells and commands (the loop itself).
		grep -q "^PPid:[[:space:]]*$$\$" "$rr_pd/status" 2>/dev/null && continue
		grep -q '^State:[[:space:]]*Z' "$rr_pd/status" 2>/dev/null && continue
		[ -e "$rr_pd/status" ] && echo "$rr_pid"
	done
}
rr_none_left() { [ -z "$(rr_others)" ]; }

rr_down() {
	if [ "$1" = reboot ]; then
		# procd's shutdown: the stop links, then every process.
		for rr_s in /etc/rc.d/K*; do
			[ -x "$rr_s" ] && "$rr_s" shutdown </dev/null >>/tmp/boot.log 2>&1
		done
		kill -TERM -1 2>/dev/null
		rr_wait 5 rr_none_left
	fi
	kill -KILL -1 2>/dev/null
	rr_wait 10 rr_none_left
	# The RAM is gone; the flash (/etc) stays.
	rm -rf /tmp/* /tmp/.[!.]*
}

# opkg install of /rr/pkg: an installed version's prerm (stop, disable)
# first, the files (a conffile already there is kept), then the postinst
# the package build writes: default_postinst (uci-defaults, enable, start).
rr_install() {
	rr_i=/usr/lib/opkg/info/ketctl
	# An upgrade's maintainer scripts run with PKG_UPGRADE=1, as opkg runs
	# them: default_prerm then stops without disabling, and default_postinst
	# starts without enabling.
	rr_up=
	if [ -f "$rr_i.list" ]; then
		rr_up=1
		# shellcheck disable=SC1091 # the router's
		(export PKG_UPGRADE=1 && . /lib/functions.sh && default_prerm "$rr_i.prerm") >>/tmp/opkg.log 2>&1
	fi
	(cd /rr/pkg/root && find . ! -type d) | sed 's|^\.||' | sort >"$rr_i.list"
	while read -r rr_f; do
		if grep -qx "$rr_f" /rr/pkg/conffiles && [ -e "$rr_f" ]; then
			continue
		fi
		mkdir -p "${rr_f%/*}"
		# A new file and a rename, as opkg does: a running program keeps
		# its old image.
		cp -p "/rr/pkg/root$rr_f" "$rr_f.opkg-new" && mv -f "$rr_f.opkg-new" "$rr_f"
	done <"$rr_i.list"
	cp /rr/pkg/conffiles "$rr_i.conffiles"
	# shellcheck disable=SC2016 # the scripts' own text
	printf '#!/bin/sh\n[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0\n. ${IPKG_INSTROOT}/lib/functions.sh\ndefault_postinst $0 $@\n' >"$rr_i.postinst"
	# shellcheck disable=SC2016 # the scripts' own text
	printf '#!/bin/sh\n[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0\n. ${IPKG_INSTROOT}/lib/functions.sh\ndefault_prerm $0 $@\n' >"$rr_i.prerm"
	chmod 0755 "$rr_i.postinst" "$rr_i.prerm"
	PKG_UPGRADE=$rr_up "$rr_i.postinst" configure >>/tmp/opkg.log 2>&1
}
