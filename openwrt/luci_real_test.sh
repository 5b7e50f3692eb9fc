#!/bin/sh
# The LuCI app in headless Chromium under OpenWrt's own web stack: uhttpd,
# rpcd (with its file, rpc-sys, ucode and luci plugins), ubusd, procd, logd,
# uci, ucode and LuCI (luci-base's dispatcher and client code, the
# bootstrap theme, luci-mod-status), built from ../shared/openwrt, with
# the package and the app installed as opkg would and a real ketctl
# instance in the lab (lab/lab.sh), logged in at the lab's provisioning
# service.
#
#   openwrt/luci_real_test.sh KETCTL [KETCTL_SERVICE]
#
#   KETCTL          the built ketctl binary
#   KETCTL_SERVICE  the built ketctl-service (default: the package's
#                   files/ketctl.service, as the package installs it)
#
# Environment: KETCTL_OPENWRT_SRC (default ../shared/openwrt from the
# repository's top; absent: SKIP), KETCTL_OPENWRT_STAGE (where build.sh
# builds, reused while its sources are the same; default a folder beside
# KETCTL), LUCI_SHOTS (screenshots; default luci-shots beside KETCTL),
# LAB_ID (default 41), KETCTL_REQUIRE_ALL=1 (a missing peer fails).
# Needs root, chromium, busybox, python3 and what the lab needs; run under
# flock /tmp/ketctl-heavy.lock (it uses the lab).
#
# The router lives in a private directory, in the lab's router network
# namespace with a PID and mount namespace of its own: its first process
# boots it (ubusd, procd, then the init scripts of logd, rpcd and uhttpd
# through procd, then the packages' uci-defaults), and when the run ends
# the kernel ends every process in it. Chromium and the driver
# (testing/luci_real.py) run in the same network namespace and reach
# uhttpd on 127.0.0.1:80; the driver runs commands on the router with
# nsenter (testing/luci_real.py says what each step checks).
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
src=${KETCTL_OPENWRT_SRC:-$top/../shared/openwrt}

skip() {
	if [ "${KETCTL_REQUIRE_ALL:-}" = 1 ]; then
		echo "FAIL: luci_real_test.sh: $1 (KETCTL_REQUIRE_ALL=1)" >&2
		exit 1
	fi
	echo "SKIP: luci_real_test.sh: $1"
	exit 0
}
[ "$#" -ge 1 ] && [ -x "$1" ] || { echo "usage: luci_real_test.sh KETCTL [KETCTL_SERVICE]" >&2; exit 2; }
ketctl=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
service=${2:-$here/files/ketctl.service}
[ -f "$src/build.sh" ] && [ -f "$src/src/luci.tar.gz" ] ||
	skip "no OpenWrt sources at $src (set KETCTL_OPENWRT_SRC)"
[ "$(id -u)" = 0 ] || skip "needs root (namespaces, chroot)"
browser=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$browser" ] || skip "no chromium (apt-get install chromium)"
for t in busybox python3 nsenter unshare chroot flock wireguard-go unbound; do
	command -v "$t" >/dev/null || skip "needs $t"
done

out=$(dirname "$ketctl")
stage=${KETCTL_OPENWRT_STAGE:-$out/openwrt-stage}
shots=${LUCI_SHOTS:-$out/luci-shots}
export LAB_ID=${LAB_ID:-41}
lab=$top/lab/lab.sh

W=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-luci-real.XXXXXX") && [ -d "$W" ] || exit 1
boot_pid=
cleanup() {
	# The router's namespaces end with their first process (unshare
	# --kill-child); then the lab.
	if [ -n "$boot_pid" ]; then
		# SIGKILL: the router's first process ignores what it has no
		# handler for, and unshare waits for it.
		kill -9 "$boot_pid" 2>/dev/null
		wait "$boot_pid" 2>/dev/null
	fi
	"$lab" down >/dev/null 2>&1
	rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

STAGE=$stage JOBS=${JOBS:-2} "$src/build.sh" >"$W/build.log" 2>&1 ||
	{ cat "$W/build.log" >&2; echo "FAIL: build of OpenWrt's programs" >&2; exit 1; }
S=$stage/usr

# --- the router's root ------------------------------------------------------
R=$W/root
mkdir -p "$R"/bin "$R"/sbin "$R"/usr/bin "$R"/usr/sbin "$R"/usr/lib/rpcd "$R"/usr/libexec/rpcd \
	"$R"/usr/share "$R"/lib/functions "$R"/lib/config "$R"/etc/config "$R"/etc/init.d \
	"$R"/etc/rc.d "$R"/etc/uci-defaults "$R"/etc/ssl/certs "$R"/www "$R"/proc "$R"/dev "$R"/tmp \
	"$R"/root "$R"/harness
ln -s tmp "$R/var"
cp "$(command -v busybox)" "$R/bin/busybox"
for a in $(busybox --list); do
	[ -e "$R/bin/$a" ] || ln -s busybox "$R/bin/$a"
done
cp "$(command -v flock)" "$R/usr/bin/flock"
for a in openwrt-files luci rpcd; do tar -xzf "$src/src/$a.tar.gz" -C "$W"; done
# OpenWrt's programs where the router has them.
cp -P "$S"/lib/*.so* "$R/usr/lib/"
cp -r "$S/lib/ucode" "$R/usr/lib/ucode"
cp "$S"/lib/rpcd/*.so "$R/usr/lib/rpcd/"
cp "$S/lib/luci.so" "$R/usr/lib/rpcd/luci.so"
cp "$S/lib/libsetlbf.so" "$R/lib/"
for p in ubusd procd logd logread rpcd validate_data; do cp "$S/sbin/$p" "$R/sbin/"; done
cp "$S/bin/uci" "$S/bin/ubus" "$R/sbin/"
cp "$S/bin/ucode" "$S/bin/jshn" "$R/usr/bin/"
cp "$S/bin/uhttpd" "$R/usr/sbin/"
cp "$S/bin/jsonpath" "$R/usr/bin/jsonfilter"
cp "$S/sbin/cgi-io" "$R/usr/libexec/cgi-io"
mkdir -p "$R/usr/share/rpcd/acl.d"
cp "$W/rpcd/unauthenticated.json" "$R/usr/share/rpcd/acl.d/"
cp -r "$S/share/libubox" "$S/share/ucode" "$R/usr/share/"
# The router's tools the tunnel uses: Debian's (ip-full, ipset, iptables-nft
# on OpenWrt), each under the name it is called by.
for t in ip ipset iptables; do
	f=$(command -v "$t") || skip "needs $t"
	cp "$(readlink -f "$f")" "$R/usr/sbin/$(basename "$(readlink -f "$f")")"
	[ -e "$R/usr/sbin/$t" ] || ln -s "$(basename "$(readlink -f "$f")")" "$R/usr/sbin/$t"
done

o=$W/openwrt-files/package
cp "$o/base-files/files/etc/rc.common" "$o/base-files/files/etc/openwrt_release" \
	"$o/base-files/files/etc/group" "$R/etc/"
cp "$o/base-files/files/lib/functions.sh" "$R/lib/"
cp "$o/base-files/files/lib/functions/service.sh" "$o/system/procd/files/procd.sh" "$R/lib/functions/"
cp "$o/system/procd/files/reload_config" "$R/sbin/"
cp "$o/system/uci/files/lib/config/uci.sh" "$R/lib/config/"
cp "$o/system/rpcd/files/rpcd.init" "$R/etc/init.d/rpcd"
cp "$o/system/ubox/files/log.init" "$R/etc/init.d/log"
cp "$o/network/services/uhttpd/files/uhttpd.init" "$R/etc/init.d/uhttpd"
cp "$o/network/services/uhttpd/files/ubus.default" "$R/etc/uci-defaults/00_uhttpd_ubus"
# LuCI as luci.mk installs each module: ucode/ to /usr/share/ucode/luci,
# htdocs/ to /www, root/ to /.
L=$W/luci
for m in modules/luci-base modules/luci-mod-status modules/luci-mod-system \
	modules/luci-mod-network themes/luci-theme-bootstrap; do
	[ -d "$L/$m/ucode" ] && mkdir -p "$R/usr/share/ucode/luci" && cp -R "$L/$m/ucode/." "$R/usr/share/ucode/luci/"
	[ -d "$L/$m/htdocs" ] && cp -R "$L/$m/htdocs/." "$R/www/"
	[ -d "$L/$m/root" ] && cp -R "$L/$m/root/." "$R/"
done

# Users: root with a password (rpcd's $p$root reads /etc/shadow) and a
# read-only LuCI login: every ACL group for reading, none for writing.
root_pw=luci-root-pw
viewer_pw=luci-viewer-pw
printf 'root:x:0:0:root:/root:/bin/ash\nnetwork:*:101:101:network:/var:/bin/false\nnobody:*:65534:65534:nobody:/var:/bin/false\n' >"$R/etc/passwd"
printf 'root:%s:19000:0:99999:7:::\n' "$(openssl passwd -1 "$root_pw")" >"$R/etc/shadow"
chmod 0600 "$R/etc/shadow"
cat >"$R/etc/config/rpcd" <<EOF
config rpcd
	option socket /var/run/ubus/ubus.sock
	option timeout 30

config login
	option username 'root'
	option password '\$p\$root'
	list read '*'
	list write '*'

config login
	option username 'viewer'
	option password '$(openssl passwd -1 "$viewer_pw")'
	list read '*'
EOF
# uhttpd as on the router once luci-base and uhttpd-mod-ubus are in
# (their postinst and uci-defaults), on the namespace's loopback only and
# without TLS (not built).
cat >"$R/etc/config/uhttpd" <<'EOF'
config uhttpd 'main'
	list listen_http '127.0.0.1:80'
	option redirect_https '0'
	option home '/www'
	option rfc1918_filter '1'
	option max_requests '3'
	option max_connections '100'
	option cgi_prefix '/cgi-bin'
	list ucode_prefix '/cgi-bin/luci=/usr/share/ucode/luci/uhttpd.uc'
	option script_timeout '60'
	option network_timeout '30'
	option http_keepalive '20'
	option tcp_keepalive '1'
EOF
cat >"$R/etc/config/system" <<'EOF'
config system
	option hostname 'OpenWrt'
	option timezone 'UTC'
	option log_size '256'
EOF
printf 'config dnsmasq\n\toption confdir /tmp/dnsmasq.d\n' >"$R/etc/config/dhcp"
: >"$R/etc/config/firewall"
: >"$R/etc/config/network"
# The lab's names and CA, as the router's own resolver and trust store.
printf 'hosts: files dns\n' >"$R/etc/nsswitch.conf"
echo 'OpenWrt' >"$R/etc/hostname"

# The package and the app, as opkg installs them (openwrt/Makefile,
# openwrt/luci-app-ketctl/Makefile through luci.mk).
cp "$ketctl" "$R/usr/bin/ketctl"
mkdir -p "$R/usr/libexec"
cp "$service" "$R/usr/libexec/ketctl-service"
cp "$here/files/ketctl.init" "$R/etc/init.d/ketctl"
cp "$here/files/ketctl.config" "$R/etc/config/ketctl"
cp "$here/files/ketctl.defaults" "$R/etc/uci-defaults/90-ketctl"
app=$here/luci-app-ketctl
cp -R "$app/htdocs/." "$R/www/"
cp -R "$app/root/." "$R/"
[ -d "$app/ucode" ] && mkdir -p "$R/usr/share/ucode/luci" && cp -R "$app/ucode/." "$R/usr/share/ucode/luci/"
chmod 0755 "$R"/etc/init.d/* "$R"/etc/uci-defaults/* "$R/usr/libexec/ketctl-service" "$R"/usr/libexec/rpcd/*
chmod 0600 "$R"/etc/config/ketctl*

# The router's first process.
cat >"$R/harness/boot.sh" <<'EOF'
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p /var/run/ubus /var/lock /var/state /tmp/.uci /tmp/dnsmasq.d
hostname OpenWrt 2>/dev/null
/sbin/ubusd -s /var/run/ubus/ubus.sock >/harness/ubusd.log 2>&1 &
i=0
until [ -S /var/run/ubus/ubus.sock ]; do i=$((i + 1)); [ $i -lt 300 ] || exit 1; sleep 0.1; done
/sbin/procd -S -s /var/run/ubus/ubus.sock >/harness/procd.log 2>&1 &
i=0
until ubus -t 1 list service >/dev/null 2>&1; do i=$((i + 1)); [ $i -lt 300 ] || exit 1; sleep 0.1; done
/etc/init.d/log start
i=0
until [ -S /dev/log ]; do i=$((i + 1)); [ $i -lt 300 ] || exit 1; sleep 0.1; done
for f in /etc/uci-defaults/*; do
	[ -f "$f" ] && (cd /etc/uci-defaults && . "$f") >>/harness/uci-defaults.log 2>&1 && rm -f "$f"
done
/etc/init.d/rpcd start
/etc/init.d/uhttpd start
/etc/init.d/ketctl enable
touch /harness/booted
while :; do sleep 3600; done
EOF
chmod 0755 "$R/harness/boot.sh"

libdirs=$(for f in "$R"/bin/busybox "$R"/usr/bin/* "$R"/sbin/* "$R"/usr/sbin/* "$R"/usr/lib/*.so \
	"$R"/usr/lib/rpcd/*.so "$R"/usr/lib/ucode/*.so; do
	[ -L "$f" ] || ldd "$f" 2>/dev/null | sed -n 's|.*[ \t]\(/[^ ]*\) .*|\1|p'
done | xargs -n1 dirname | sort -u | grep -v "^$S")
# iptables' extensions.
xt=$(dirname "$(find /usr/lib /lib -path '*xtables/libxt_mark.so' 2>/dev/null | head -n 1)")

# --- the lab and the router -----------------------------------------------
"$lab" down >/dev/null 2>&1
"$lab" up >"$W/lab.log" 2>&1 || { cat "$W/lab.log" >&2; echo "FAIL: lab up" >&2; exit 1; }
eval "$("$lab" env)"
cp "$LAB_DIR/hosts" "$R/etc/hosts"
cp "$LAB_DIR/ca-bundle.pem" "$R/etc/ssl/certs/ca-certificates.crt"

# shellcheck disable=SC2016,SC2086 # the inner shell expands; one word a directory
ip netns exec "$LAB_ROUTER_NS" unshare --pid --mount --fork --kill-child --propagation private /bin/sh -c '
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
	mkdir -p "$R/dev/net"
	touch "$R/dev/net/tun"
	mount --bind /dev/net/tun "$R/dev/net/tun"
	exec chroot "$R" /harness/boot.sh
' sh "$R" $(printf '%s\n' $libdirs $xt | sort -u) >"$W/boot.log" 2>&1 &
boot_pid=$!

i=0
until [ -e "$R/harness/booted" ]; do
	i=$((i + 1))
	if [ "$i" -ge 600 ] || ! kill -0 "$boot_pid" 2>/dev/null; then
		echo "FAIL: the router did not boot" >&2
		cat "$W/boot.log" "$R"/harness/*.log >&2 2>/dev/null
		exit 1
	fi
	sleep 0.1
done
# The router's first process (the chroot's boot.sh), for nsenter.
init_pid=$(pgrep -P "$boot_pid" | head -n 1)

mkdir -p "$shots"
if [ -n "${LUCI_REAL_HOLD:-}" ]; then
	# By hand: the router stays up until this file is removed.
	echo "router up: nsenter -t $init_pid -m -p chroot $R /bin/sh; ip netns exec $LAB_ROUTER_NS ...; rm $W/hold to end"
	touch "$W/hold"
	while [ -e "$W/hold" ]; do sleep 1; done
	exit 0
fi
ip netns exec "$LAB_ROUTER_NS" python3 "$here/testing/luci_real.py" \
	--browser "$browser" --url http://127.0.0.1 --root "$R" --router-pid "$init_pid" \
	--lab-dir "$LAB_DIR" --lab-user "$LAB_USER" --lab-password "$LAB_PASSWORD" --lab-server "$LAB_SERVER" \
	--root-password "$root_pw" --viewer-password "$viewer_pw" --shots "$shots" --work "$W"
rc=$?
if [ "$rc" != 0 ]; then
	echo "--- the router's system log" >&2
	nsenter -t "$init_pid" -m -p chroot "$R" /sbin/logread 2>/dev/null | tail -n 60 >&2
fi
echo "screenshots: $shots"
exit "$rc"
