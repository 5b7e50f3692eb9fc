#!/bin/sh
# The ketctl service on OpenWrt's own service manager, run by hand: procd,
# ubusd, the ubus and uci programs, jshn, /etc/rc.common,
# /lib/functions.sh and /lib/functions/procd.sh are built or taken from
# OpenWrt's source checkouts given as arguments; nothing of them is kept
# in this repository. The package's init script, service script,
# uci-defaults and configuration are installed as opkg would; the ketctl
# binary, dnsmasq and netifd are stand-ins (testing/ketctl.sh,
# testing/netifd.c and the small scripts written below).
#
#   openwrt/real_openwrt.sh OPENWRT LIBUBOX UBUS UCI PROCD [PACKAGE]
#
#   OPENWRT   a checkout of openwrt/openwrt (23.05 or 24.10): base-files'
#             rc.common and functions, procd.sh, uci.sh, the stock dhcp
#             and firewall configuration
#   LIBUBOX, UBUS, UCI, PROCD   checkouts of openwrt/libubox, ubus, uci,
#             procd (the versions that OpenWrt release pins)
#   PACKAGE   the openwrt/ folder whose files/ and testing/ketctl.sh are
#             installed (default: this one)
#
# Needs root (namespaces, chroot), cmake, a C compiler, libjson-c-dev,
# busybox (the router's shell and tools) and flock (OpenWrt's busybox has
# it; Debian's has not):
#   apt-get install cmake gcc libjson-c-dev busybox util-linux
# Not run by CI: it builds OpenWrt's programs, about a minute on one core.
# REAL_OPENWRT_BUILD=DIR keeps the build in DIR and reuses it;
# REAL_OPENWRT_CASES="NAME..." runs only these cases (testing/real_openwrt_cases.sh);
# REAL_OPENWRT_CONFDIR=shared gives dnsmasq the conf-dir /tmp/dnsmasq.d.
#
# The router lives in a private directory, in a PID and mount namespace of
# its own: when the run ends, the namespace's first process ends and the
# kernel ends every process in it; the directory is removed.
#
# Each case starts from a router fresh out of the box, installs the
# package, configures it (option dns 1) and prints PASS or FAIL with its
# evidence: what dnsmasq loaded, dnsmasq's conf-dir, /etc/config/dhcp,
# the ketctl processes and the stand-in binary's log, and syslog.
set -u

# The whole script is one compound command, read before any of it runs:
# an edit of this file during a run cannot change the run.
{
usage() {
	sed -n '11,20p' "$0" | sed 's/^# \{0,1\}//' >&2
	exit 2
}
[ "$#" -ge 5 ] || usage
here=$(cd "$(dirname "$0")" && pwd)
openwrt=$1 libubox=$2 ubus=$3 uci=$4 procd=$5 pkg=${6:-$here}
for d in "$openwrt/package/base-files/files/etc/rc.common" "$libubox/sh/jshn.sh" \
	"$ubus/ubusd.c" "$uci/cli.c" "$procd/procd.c" "$pkg/files/ketctl.init" "$pkg/testing/ketctl.sh"; do
	[ -e "$d" ] || { echo "real_openwrt.sh: missing $d" >&2; usage; }
done
[ "$(id -u)" = 0 ] || { echo "real_openwrt.sh: needs root (namespaces, chroot)" >&2; exit 1; }
for t in cmake cc busybox flock unshare chroot; do
	command -v "$t" >/dev/null || { echo "real_openwrt.sh: needs $t" >&2; exit 1; }
done

W=$(mktemp -d "${TMPDIR:-/tmp}/real-openwrt.XXXXXX")
# REAL_OPENWRT_KEEP=1 keeps the router's directory, to look into by hand.
# shellcheck disable=SC2317 # run by the trap
cleanup() { if [ -n "${REAL_OPENWRT_KEEP:-}" ]; then echo "kept $W" >&2; else rm -rf "$W"; fi; }
trap cleanup EXIT
trap 'exit 1' INT TERM
B=${REAL_OPENWRT_BUILD:-$W/build}
P=$B/usr

# --- build ----------------------------------------------------------------
# cmake NAME SRC [ARGS]: configure, build and install into $P, once.
build_one() {
	name=$1 src=$2
	shift 2
	[ -e "$B/$name.done" ] && return 0
	echo "building $name" >&2
	cmake -S "$src" -B "$B/$name" -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_PREFIX_PATH="$P" \
		-DCMAKE_BUILD_TYPE=Release -DBUILD_LUA=OFF -DBUILD_STATIC=OFF \
		-DCMAKE_C_FLAGS="-I$P/include" -DCMAKE_EXE_LINKER_FLAGS="-L$P/lib" \
		-DCMAKE_SHARED_LINKER_FLAGS="-L$P/lib" "$@" >"$B/$name.log" 2>&1 || return 1
	# Newer compilers warn where these sources were written for older
	# ones; OpenWrt's own toolchain of the time did not.
	find "$B/$name" -name flags.make -exec sed -i -E 's/ -Werror( |$)/ /g' {} +
	make -C "$B/$name" -j1 install >>"$B/$name.log" 2>&1 || return 1
	touch "$B/$name.done"
}
mkdir -p "$B"
if ! { build_one libubox "$libubox" -DBUILD_EXAMPLES=OFF &&
	build_one ubus "$ubus" -DBUILD_EXAMPLES=OFF &&
	build_one uci "$uci" &&
	build_one procd "$procd" -DJAIL_SUPPORT=OFF -DSECCOMP_SUPPORT=OFF -DUTRACE_SUPPORT=OFF; }; then
	echo "real_openwrt.sh: build failed, see $B/*.log" >&2
	exit 1
fi
cc -O1 -Wall -I"$P/include" -o "$B/netifd" "$here/testing/netifd.c" -L"$P/lib" -lubus -lubox ||
	exit 1

# --- the router's root ----------------------------------------------------
R=$W/root
mkdir -p "$R"/bin "$R"/sbin "$R"/usr/bin "$R"/usr/sbin "$R"/usr/lib "$R"/usr/libexec \
	"$R"/usr/share/libubox "$R"/lib/functions "$R"/lib/config "$R"/etc/config \
	"$R"/etc/init.d "$R"/etc/rc.d "$R"/etc/uci-defaults "$R"/proc "$R"/dev "$R"/tmp "$R"/harness
ln -s tmp "$R/var"
cp "$(command -v busybox)" "$R/bin/busybox"
for a in $(busybox --list); do
	[ -e "$R/bin/$a" ] || ln -s busybox "$R/bin/$a"
done
cp "$(command -v flock)" "$R/usr/bin/flock"
cp -P "$P"/lib/*.so* "$R/usr/lib/"
cp "$P/sbin/ubusd" "$P/sbin/procd" "$P/bin/uci" "$B/netifd" "$R/sbin/"
# procd preloads it into instances whose output goes to syslog.
cp "$P/lib/libsetlbf.so" "$R/lib/"
cp "$P/bin/ubus" "$R/bin/ubus"
cp "$P/bin/jshn" "$R/usr/bin/jshn"
cp "$P/share/libubox/jshn.sh" "$R/usr/share/libubox/"
o=$openwrt/package
cp "$o/base-files/files/etc/rc.common" "$R/etc/rc.common"
cp "$o/base-files/files/lib/functions.sh" "$R/lib/functions.sh"
cp "$o/base-files/files/lib/functions/service.sh" "$o/system/procd/files/procd.sh" "$R/lib/functions/"
cp "$o/system/uci/files/lib/config/uci.sh" "$R/lib/config/uci.sh"
cp "$o/network/services/dnsmasq/files/dhcp.conf" "$R/etc/config/dhcp"
cp "$o/network/config/firewall/files/firewall.config" "$R/etc/config/firewall"
# The host's C library and the libraries the programs above use, read-only.
libdirs=$(for f in "$R"/bin/busybox "$R"/usr/bin/flock "$R"/sbin/* "$R"/bin/ubus "$R"/usr/bin/jshn; do
	ldd "$f" 2>/dev/null | sed -n 's|.*[ \t]\(/[^ ]*\) .*|\1|p'
done | xargs -n1 dirname | sort -u | grep -v "^$P")

# ubusd admits a client only when its uid has a name.
echo 'root:x:0:0:root:/root:/bin/ash' >"$R/etc/passwd"
echo 'root:x:0:' >"$R/etc/group"

# What config_generate writes for a router with a LAN bridge and a DHCP
# WAN.
cat >"$R/etc/config/network" <<'EOF'
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config device
	option name 'br-lan'
	option type 'bridge'
	list ports 'eth0'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'eth1'
	option proto 'dhcp'
EOF

# The network service: the stand-in netifd, watched by procd for
# interface events as the real network service is.
cat >"$R/etc/init.d/network" <<'EOF'
#!/bin/sh /etc/rc.common
# Stand-in: netifd's object names, methods and notifications only.
START=20
STOP=90
USE_PROCD=1
start_service() {
	procd_open_instance
	procd_set_param command /sbin/netifd
	procd_set_param stderr 1
	procd_set_param watch network.interface
	procd_close_instance
}
EOF

# dnsmasq: the init script writes the settings dnsmasq's own writes from
# /etc/config/dhcp into /var/etc/dnsmasq.conf.SECTION, with the conf-dir
# line of the real script (REAL_OPENWRT_CONFDIR=shared: /tmp/dnsmasq.d,
# the default of releases before per-section conf-dirs), and procd
# restarts the daemon when that file changes, as it does for the real
# one. The daemon records what it loaded at its start.
cat >"$R/etc/init.d/dnsmasq" <<'EOF'
#!/bin/sh /etc/rc.common
# Stand-in: only the upstream servers, noresolv and conf-dir.
START=19
USE_PROCD=1
start_service() {
	cfg=$(uci -q show 'dhcp.@dnsmasq[0]' | sed -n '1s/^dhcp\.\([^=]*\)=dnsmasq$/\1/p')
	[ -n "$cfg" ] || return 0
	config_load dhcp
	config_get dnsmasqconfdir "$cfg" confdir "/tmp/dnsmasq${cfg:+.$cfg}.d"
	confdir=${dnsmasqconfdir%%,*}
	conf=/var/etc/dnsmasq.conf.$cfg
	mkdir -p /var/etc "$confdir"
	{
		for s in $(uci -q get "dhcp.$cfg.server"); do echo "server=$s"; done
		[ "$(uci -q get "dhcp.$cfg.noresolv")" = 1 ] && echo no-resolv
		echo "conf-dir=$confdir"
	} >"$conf"
	procd_open_instance dnsmasq
	procd_set_param command /usr/sbin/dnsmasq -C "$conf"
	procd_set_param file "$conf"
	procd_set_param respawn
	procd_close_instance
}
reload_service() {
	rc_procd start_service "$@"
	procd_send_signal dnsmasq "$@"
}
service_triggers() {
	procd_add_reload_trigger dhcp
	procd_add_raw_trigger "interface.*" 2000 /etc/init.d/dnsmasq reload
}
EOF
if [ "${REAL_OPENWRT_CONFDIR:-}" = shared ]; then
	# shellcheck disable=SC2016 # the script's own text
	sed -i 's|"/tmp/dnsmasq${cfg:+.$cfg}.d"|"/tmp/dnsmasq.d"|' "$R/etc/init.d/dnsmasq"
fi
cat >"$R/usr/sbin/dnsmasq" <<'EOF'
#!/bin/sh
# Stand-in: reads its configuration file and conf-dir as dnsmasq does at
# start (files of the conf-dir but dot-files and backups), records the
# upstream servers and no-resolv in /var/run/dnsmasq.effective, then
# waits. SIGHUP rereads neither, as with dnsmasq. The handler comes
# first: a reload restarts the daemon and signals it at once.
trap 'logger -t "dnsmasq[$$]" "SIGHUP: servers unchanged"' HUP
conf=$2
dir=$(sed -n 's/^conf-dir=//p' "$conf")
files=$conf
for f in "$dir"/*; do
	case ${f##*/} in .* | *~ | '*') continue ;; esac
	files="$files $f"
done
# shellcheck disable=SC2086
servers=$(cat $files | sed -n 's/^server=//p' | tr '\n' ' ')
# shellcheck disable=SC2086
noresolv=$(cat $files | grep -qx no-resolv && echo yes || echo no)
echo "servers=${servers% } no-resolv=$noresolv" >/var/run/dnsmasq.effective
logger -t "dnsmasq[$$]" "started: servers ${servers:-(resolv file)} no-resolv $noresolv"
while :; do sleep 1; done
EOF

# The package, as opkg installs it (openwrt/Makefile); the stand-in ketctl
# keeps its log in /harness/ketctl, which outlives reboots like flash.
mkdir -p "$R/harness/pkg" "$R/harness/ketctl"
cp "$pkg/files/ketctl.init" "$pkg/files/ketctl.service" "$pkg/files/ketctl.defaults" \
	"$pkg/files/ketctl.config" "$R/harness/pkg/"
cp "$pkg/testing/ketctl.sh" "$R/harness/ketctl.sh"
cat >"$R/harness/pkg/ketctl" <<'EOF'
#!/bin/sh
HARNESS=/harness/ketctl KETCTL_RUN_DIR=${KETCTL_RUN_DIR:-/var/run/ketctl}
export HARNESS KETCTL_RUN_DIR
exec /bin/sh /harness/ketctl.sh "$@"
EOF
# jsonfilter (OpenWrt's jsonpath, not built here): the package's own
# stand-in when it has one, on the host's python3; without it, procd.sh's
# procd_running (rc.common's `running`, which procd calls after each
# `service set`) logs "jsonfilter: not found" and answers "not running".
pydirs=
# Debian's python3 (apt-get install python3), not whatever PATH offers.
if [ -f "$pkg/testing/jsonfilter.py" ] && [ -x /usr/bin/python3 ]; then
	py=$(readlink -f /usr/bin/python3)
	cp "$py" "$R/usr/bin/python3"
	cp "$pkg/testing/jsonfilter.py" "$R/harness/jsonfilter.py"
	printf '#!/bin/sh\nexec /usr/bin/python3 -S /harness/jsonfilter.py "$@"\n' >"$R/usr/bin/jsonfilter"
	chmod 0755 "$R/usr/bin/jsonfilter"
	pydirs="$("$py" -S -c 'import sys; print(sys.prefix + "/lib/python%d.%d" % sys.version_info[:2])')
$(ldd "$py" | sed -n 's|.*[ \t]\(/[^ ]*\) .*|\1|p' | xargs -n1 dirname | sort -u)"
fi
chmod 0755 "$R"/etc/init.d/* "$R/usr/sbin/dnsmasq" "$R"/harness/pkg/*
cp "$here/testing/real_openwrt_cases.sh" "$R/harness/cases.sh"
# The router out of the box, put back before every case.
(cd "$R" && tar cf harness/etc.tar etc)

echo "openwrt:  $openwrt ($(git -C "$openwrt" log -1 --format='%h %cd' --date=short 2>/dev/null || echo 'not a git checkout'))"
for c in "$libubox" "$ubus" "$uci" "$procd"; do
	echo "${c##*/}: $(git -C "$c" log -1 --format='%h %cd' --date=short 2>/dev/null || echo '?')"
done
echo "package:  $pkg"

# --- into the namespace -----------------------------------------------------
# The first process mounts the router's RAM and device directories and the
# host's libraries, then becomes the router's first process in the chroot.
# shellcheck disable=SC2016,SC2046,SC2086 # the inner shell expands; one word a directory
unshare --pid --mount --fork --kill-child --propagation private /bin/sh -c '
	set -e
	R=$1
	shift
	for d in "$@"; do
		mkdir -p "$R$d"
		mount --bind "$d" "$R$d"
		mount -o remount,bind,ro "$R$d"
	done
	mount -t proc proc "$R/proc"
	mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
	mount -t tmpfs -o mode=0755 tmpfs "$R/dev"
	for n in null zero random urandom; do
		touch "$R/dev/$n"
		mount --bind "/dev/$n" "$R/dev/$n"
	done
	exec chroot "$R" /bin/sh /harness/cases.sh
' sh "$R" $(printf '%s\n' $libdirs $pydirs | sort -u)
exit
}
