#!/bin/sh
# The LuCI app in headless Chromium under OpenWrt's own web stack: uhttpd,
# rpcd (with its file, rpc-sys, ucode and luci plugins), ubusd, procd, logd,
# netifd, uci, ucode and LuCI (luci-base's dispatcher and client code, the
# bootstrap theme, luci-mod-status), built from ../shared/openwrt, on the
# router of testing/router_root.sh, with the package installed as opkg
# does, the app as luci.mk installs it, and a real ketctl instance in the
# lab (lab/lab.sh) logged in at the lab's provisioning service.
#
#   openwrt/luci_real_test.sh BUILD
#
#   BUILD   the CMake build tree: the package's programs come from it
#           (testing/router_root.sh's rr_package); OpenWrt's programs are
#           built once into BUILD/openwrt-stage; screenshots go to
#           BUILD/luci-shots (LUCI_SHOTS moves them)
#
# Environment: KETCTL_OPENWRT_SRC (default ../shared/openwrt from the
# repository's top; absent: SKIP), LAB_ID (default 41), KETCTL_REQUIRE_ALL=1
# (a missing peer fails instead), LUCI_REAL_HOLD=1 (boots the router and
# waits, to look at by hand). Needs root, chromium, busybox, python3 and
# what the lab needs; run it under flock /tmp/ketctl-heavy.lock (the lab).
#
# The router runs in the lab's router network namespace, in PID and mount
# namespaces of its own; Chromium and the driver (testing/luci_real.py,
# which says what each step checks) run in the same network namespace and
# reach uhttpd on 127.0.0.1:80. When the run ends the router's namespaces
# end with every process in them, the lab is taken down and the directory
# removed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

skip() {
	if [ "${KETCTL_REQUIRE_ALL:-}" = 1 ]; then
		echo "FAIL: luci_real_test.sh: $1 (KETCTL_REQUIRE_ALL=1)" >&2
		exit 1
	fi
	echo "SKIP: luci_real_test.sh: $1"
	exit 0
}
if [ "$#" -ne 1 ] || [ ! -d "$1" ]; then
	echo "usage: luci_real_test.sh BUILD" >&2
	exit 2
fi
build=$(cd "$1" && pwd)
src=${KETCTL_OPENWRT_SRC:-$top/../shared/openwrt}
[ -f "$src/build.sh" ] || skip "OpenWrt's programs: no $src (KETCTL_OPENWRT_SRC)"
[ "$(id -u)" = 0 ] || skip "needs root (namespaces)"
browser=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$browser" ] || skip "no chromium (apt-get install chromium)"
for t in busybox python3 nsenter unshare flock openssl wireguard-go unbound; do
	command -v "$t" >/dev/null || skip "needs $t"
done
[ -x "$build/cmd/ketctl/ketctl" ] || { echo "FAIL: no $build/cmd/ketctl/ketctl (build it first)" >&2; exit 1; }

shots=${LUCI_SHOTS:-$build/luci-shots}
export LAB_ID="${LAB_ID:-41}"
lab=$top/lab/lab.sh
# shellcheck disable=SC2034 # router_root.sh's
RR_TOP=$top
# shellcheck source-path=SCRIPTDIR source=testing/router_root.sh
. "$here/testing/router_root.sh"

W=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-luci-real.XXXXXX") && [ -d "$W" ] || exit 1
R=$W/root
# shellcheck disable=SC2317 # run by the trap
cleanup() {
	rr_stop
	"$lab" down >/dev/null 2>&1
	rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rr_stage "$build"
case $? in 0) ;; 1) exit 0 ;; *) exit 1 ;; esac

# --- the router's root: OpenWrt's base, then LuCI and the app -----------------
rr_root "$R" || exit 1
for a in luci rpcd; do tar -xzf "$RR_SRC/src/$a.tar.gz" -C "$W" || exit 1; done
# rpcd's ACL for sessions not logged in; rpcd-mod-luci and cgi-io where
# their packages put them.
mkdir -p "$R/usr/share/rpcd/acl.d" "$R/usr/lib/rpcd" "$R/www/cgi-bin"
cp "$W/rpcd/unauthenticated.json" "$R/usr/share/rpcd/acl.d/"
mv "$R/usr/lib/luci.so" "$R/usr/lib/rpcd/luci.so"
mv "$R/usr/sbin/cgi-io" "$R/usr/libexec/cgi-io"
mv "$R/usr/bin/uhttpd" "$R/usr/sbin/uhttpd"
for l in cgi-upload cgi-download cgi-exec; do ln -sfn ../../usr/libexec/cgi-io "$R/www/cgi-bin/$l"; done
# LuCI as luci.mk installs each module: ucode/ to /usr/share/ucode/luci,
# htdocs/ to /www, root/ to /; the app the same way.
install_luci() { # MODULE-DIR
	if [ -d "$1/ucode" ]; then mkdir -p "$R/usr/share/ucode/luci" && cp -R "$1/ucode/." "$R/usr/share/ucode/luci/"; fi
	if [ -d "$1/htdocs" ]; then cp -R "$1/htdocs/." "$R/www/"; fi
	if [ -d "$1/root" ]; then cp -R "$1/root/." "$R/"; fi
}
for m in modules/luci-base modules/luci-mod-status modules/luci-mod-system modules/luci-mod-network \
	themes/luci-theme-bootstrap; do
	install_luci "$W/luci/$m"
done
install_luci "$here/luci-app-ketctl"
chmod 0755 "$R"/usr/libexec/rpcd/* "$R"/etc/uci-defaults/* "$R"/etc/init.d/*
# uhttpd as luci-base's postinst and uhttpd-mod-ubus's uci-defaults leave
# it; on the router's loopback only and without TLS (not built here).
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
	option ubus_prefix '/ubus'
	option script_timeout '60'
	option network_timeout '30'
	option http_keepalive '20'
	option tcp_keepalive '1'
EOF
# Users: root with a password (rpcd's $p$root reads the router's shadow),
# and a read-only login: every ACL group to read, none to write.
root_pw=luci-root-pw
viewer_pw=luci-viewer-pw
root_hash=$(openssl passwd -1 "$root_pw") && [ -n "$root_hash" ] || exit 1
sed -i "s|^root:[^:]*:|root:$root_hash:|" "$R/etc/shadow"
cat >>"$R/etc/config/rpcd" <<EOF

config login
	option username 'viewer'
	option password '$(openssl passwd -1 "$viewer_pw")'
	list read '*'
EOF
ln -sfn ../init.d/rpcd "$R/etc/rc.d/S12rpcd"
ln -sfn ../init.d/uhttpd "$R/etc/rc.d/S50uhttpd"
rr_package "$R" "$build" || exit 1

# --- the lab, then the router in the lab's router namespace -------------------
"$lab" down >/dev/null 2>&1
"$lab" up >"$W/lab.log" 2>&1 || { cat "$W/lab.log" >&2; echo "FAIL: lab up" >&2; exit 1; }
eval "$("$lab" env)"
cp "$LAB_DIR/hosts" "$R/etc/hosts"
cp "$LAB_DIR/ca-bundle.pem" "$R/etc/ssl/certs/ca-certificates.crt"
rr_start "$R" "$LAB_ROUTER_NS" || exit 1
# procd preloads its line-buffering library into the instances, ahead of a
# sanitized build's runtime.
export RR_ENV="ASAN_OPTIONS=verify_asan_link_order=0"
rr_in rr_boot || { echo "FAIL: the router did not boot" >&2; rr cat /tmp/boot.log >&2; exit 1; }
# The uci-defaults of LuCI's packages, as the first boot runs them.
# shellcheck disable=SC2016 # the router's shell expands
rr sh -c 'for f in /etc/uci-defaults/*; do [ -f "$f" ] && (cd /etc/uci-defaults && . "$f") && rm -f "$f"; done' \
	>"$W/uci-defaults.log" 2>&1
rr_in rr_install || { echo "FAIL: the package's install" >&2; rr cat /tmp/opkg.log >&2; exit 1; }
rr_wait 30 rr ubus -t 1 list luci.ketctl >/dev/null 2>&1 || { echo "FAIL: rpcd has no luci.ketctl" >&2; exit 1; }

mkdir -p "$shots"
if [ -n "${LUCI_REAL_HOLD:-}" ]; then
	# By hand: the router stays up until this file is removed.
	echo "router up: nsenter -t $RR_PID -m -p -n -r -w sh; rm $W/hold to end it"
	touch "$W/hold"
	while [ -e "$W/hold" ]; do sleep 1; done
	exit 0
fi
t0=$(date +%s)
ip netns exec "$LAB_ROUTER_NS" python3 "$here/testing/luci_real.py" \
	--browser "$browser" --url http://127.0.0.1 --root "$R" --router-pid "$RR_PID" \
	--lab-dir "$LAB_DIR" --lab-user "$LAB_USER" --lab-password "$LAB_PASSWORD" --lab-server "$LAB_SERVER" \
	--root-password "$root_pw" --viewer-password "$viewer_pw" --shots "$shots" --work "$W"
rc=$?
if [ "$rc" != 0 ]; then
	echo "--- the router's system log, last lines" >&2
	rr logread 2>/dev/null | tail -n 40 >&2
fi
echo "browser steps: $(($(date +%s) - t0)) s; screenshots in $shots"
exit "$rc"
