#!/bin/sh
# Checks the OpenWrt package without an OpenWrt tree: the package Makefile
# runs under GNU make against a minimal stand-in for the buildroot's
# rules.mk, package.mk and cmake.mk (only the names the Makefile uses).
# Every package it depends on must exist under that name in both supported
# releases, as listed in testdata/packages-<release>.txt (taken from their
# feeds). The service itself is tested under OpenWrt's real programs.
# The LuCI app (luci-app-ketctl) is checked for the LuCI feed's layout, the
# same way; its backend has a harness of its own (luci_test.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top_src=$(cd "$here/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-openwrt.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
releases="23.05 24.10"

# shellcheck source-path=SCRIPTDIR source=testing/expect.sh
. "$here/testing/expect.sh"

# Package names of a DEPENDS value: "+foo", "@FOO", "+COND:foo" -> foo;
# bare config symbols (@...) name no package.
dep_names() {
  for d in $1; do
    case $d in
      @*) ;;
      *) d=${d#+}; echo "${d#*:}" ;;
    esac
  done
}

# missing_in RELEASE NAME...: prints the names the release does not have.
missing_in() {
  list="$here/testdata/packages-$1.txt"
  shift
  for n in "$@"; do
    grep -qxF "$n" "$list" || echo "$n"
  done
}

# The fixture must know the packages it is about, and must not know the
# name that no supported release has (the set match is in iptables itself).
for r in $releases; do
  [ -s "$here/testdata/packages-$r.txt" ] || fail "no fixture for $r"
  expect "fixture $r lacks iptables-mod-ipset" "iptables-mod-ipset" "$(missing_in "$r" iptables-mod-ipset)"
done

# --- the package Makefile under a stand-in buildroot ----------------------

top=$tmp/top
mkdir -p "$top/include"
cat >"$top/rules.mk" <<'EOF'
INCLUDE_DIR := $(TOPDIR)/include
BUILD_DIR := $(TOPDIR)/build_dir
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_DATA := install -m0644
INSTALL_CONF := install -m0600
EOF
cat >"$top/include/package.mk" <<'EOF'
PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install
STUB_PREPARE := $(origin Build/Prepare)
define BuildPackage
STUB_PACKAGE := $(1)
endef
EOF
cat >"$top/include/cmake.mk" <<'EOF'
CMAKE_BINARY_DIR = $(PKG_BUILD_DIR)$(if $(CMAKE_BINARY_SUBDIR),/$(CMAKE_BINARY_SUBDIR))
define Build/Compile/Default
	echo ninja -C $(CMAKE_BINARY_DIR) $(1) >>$(TOPDIR)/compile.log
endef
EOF
# Read after the package Makefile: one target per buildroot step.
cat >"$top/steps.mk" <<'EOF'
$(eval $(Package/$(STUB_PACKAGE)))
show:
	@echo 'name=$(PKG_NAME)'
	@echo 'license=$(PKG_LICENSE)'
	@echo 'license_files=$(PKG_LICENSE_FILES)'
	@echo 'maintainer=$(PKG_MAINTAINER)'
	@echo 'url=$(URL)'
	@echo 'source_proto=$(PKG_SOURCE_PROTO)'
	@echo 'source_url=$(PKG_SOURCE_URL)'
	@echo 'source_version=$(PKG_SOURCE_VERSION)'
	@echo 'section=$(SECTION) category=$(CATEGORY)'
	@echo 'depends=$(strip $(DEPENDS))'
	@echo 'build_depends=$(PKG_BUILD_DEPENDS)'
	@echo 'cmake_install=$(CMAKE_INSTALL)'
	@echo 'cmake_options=$(strip $(CMAKE_OPTIONS))'
	@echo 'prepare=$(STUB_PREPARE)'
	@echo 'conffiles=$(strip $(Package/$(STUB_PACKAGE)/conffiles))'
compile:
	$(Build/Compile)
install:
	$(call Package/$(STUB_PACKAGE)/install,$(TOPDIR)/ipkg)
EOF

pkgmake() {
  make -s --no-print-directory -C "$here" -f Makefile -f "$top/steps.mk" TOPDIR="$top" "$@"
}

show=$(pkgmake show) || fail "make show"
field() { printf '%s\n' "$show" | sed -n "s/^$1=//p"; }

expect "package name" "ketctl" "$(field name)"
expect "section" "section=net category=Network" "$(printf '%s\n' "$show" | grep '^section=')"

# Every dependency exists in both releases, and the ones the program runs
# (the router's programs, the TUN driver, the set match, the trust store)
# are named outright rather than left to whatever the image happens to hold.
deps=$(dep_names "$(field depends)")
build_deps=$(field build_depends)
[ -n "$deps" ] || fail "no DEPENDS"
for r in $releases; do
  # shellcheck disable=SC2086 # one name per word
  missing=$(missing_in "$r" $deps $build_deps)
  expect "dependencies that OpenWrt $r lacks" "" "$(printf '%s' "$missing" | tr '\n' ' ')"
done
for want in iptables-nft ipset kmod-ipt-ipset ip-full kmod-tun ca-bundle libopenssl libstdcpp; do
  printf '%s\n' "$deps" | grep -qxF "$want" || fail "DEPENDS lacks $want: $(field depends)"
done
expect "build depends" "nlohmannjson" "$(field build_depends)"

# Licence: an SPDX identifier that the repository's LICENSE file bears out.
expect "licence file" "LICENSE" "$(field license_files)"
case $(field license) in
  MIT) head -n 1 "$top_src/LICENSE" | grep -qx 'MIT License' || fail "LICENSE is not the MIT licence" ;;
  *) fail "PKG_LICENSE is not the repository's licence: $(field license)" ;;
esac
[ -n "$(field maintainer)" ] || fail "no PKG_MAINTAINER"
[ -n "$(field url)" ] || fail "no URL"

# Releases come from git; development builds use OpenWrt's own
# USE_SOURCE_DIR or source-tree override, which work only with the
# buildroot's own Build/Prepare.
expect "source protocol" "git" "$(field source_proto)"
if [ -z "$(field source_url)" ] || [ -z "$(field source_version)" ]; then
  fail "PKG_SOURCE_URL or PKG_SOURCE_VERSION missing"
fi
expect "Build/Prepare left to the buildroot" "undefined" "$(field prepare)"

for opt in -DKETCTL_TESTS=OFF -DKETCTL_BENCH=OFF; do
  case " $(field cmake_options) " in
    *" $opt "*) ;;
    *) fail "CMAKE_OPTIONS lacks $opt: $(field cmake_options)" ;;
  esac
done
expect "install through CMake" "1" "$(field cmake_install)"
expect "conffiles" "/etc/config/ketctl /etc/config/ketctl_auth" "$(field conffiles)"

pkgmake compile || fail "make compile"
case $(cat "$top/compile.log" 2>/dev/null) in
  "ninja -C "*" ketctl ketctl-service") ;;
  *) fail "compile step: $(cat "$top/compile.log" 2>/dev/null)" ;;
esac

# The package takes the programs from CMake's install tree.
inst=$top/build_dir/ketctl-$(sed -n 's/^PKG_VERSION:=//p' "$here/Makefile")/ipkg-install
mkdir -p "$inst/usr/bin" "$inst/usr/libexec"
printf 'program' >"$inst/usr/bin/ketctl"
printf 'service' >"$inst/usr/libexec/ketctl-service"
pkgmake install || fail "make install"
ipkg=$top/ipkg
mode() { stat -c %a "$1" 2>/dev/null; }
expect "/usr/bin/ketctl" "755 program" "$(mode "$ipkg/usr/bin/ketctl") $(cat "$ipkg/usr/bin/ketctl" 2>/dev/null)"
expect "/usr/libexec/ketctl-service" "755 service" \
  "$(mode "$ipkg/usr/libexec/ketctl-service") $(cat "$ipkg/usr/libexec/ketctl-service" 2>/dev/null)"
for f in etc/init.d/ketctl:files/ketctl.init:755 \
  etc/config/ketctl:files/ketctl.config:600 etc/config/ketctl_auth:files/ketctl_auth.config:600 \
  etc/uci-defaults/90-ketctl:files/ketctl.defaults:755 \
  lib/upgrade/keep.d/ketctl:files/ketctl.keep:644; do
  dest=${f%%:*}
  rest=${f#*:}
  src=${rest%%:*}
  want_mode=${rest#*:}
  cmp -s "$here/$src" "$ipkg/$dest" || fail "/$dest differs from $src or is missing"
  expect "mode of /$dest" "$want_mode" "$(mode "$ipkg/$dest")"
done
grep -qx '/etc/ketctl/' "$ipkg/lib/upgrade/keep.d/ketctl" || fail "keep.d does not keep /etc/ketctl/"
[ ! -e "$here/files/ketctl.service" ] || fail "the shell supervisor files/ketctl.service is back"
grep -q 'option password' "$here/files/ketctl.config" && fail "/etc/config/ketctl, which LuCI reads, holds a password option"

case $(head -n 1 "$here/files/ketctl.init") in
  '#!/bin/sh /etc/rc.common') ;;
  *) fail "init script does not start with #!/bin/sh /etc/rc.common" ;;
esac

# --- luci-app-ketctl in the LuCI feed's layout ---------------------------

# luci.mk, as the luci feed has it, installs htdocs/ under /www and root/
# under /; the stand-in shows what the app's Makefile hands it.
app=$here/luci-app-ketctl
mkdir -p "$top/feeds/luci"
printf '%s\n' 'show:' \
  "	@echo 'title=\$(LUCI_TITLE)'" \
  "	@echo 'depends=\$(strip \$(LUCI_DEPENDS))'" \
  "	@echo 'pkgarch=\$(LUCI_PKGARCH)'" >"$top/feeds/luci/luci.mk"
lshow=$(make -s --no-print-directory -C "$app" TOPDIR="$top" show) || fail "luci-app-ketctl: make show"
lfield() { printf '%s\n' "$lshow" | sed -n "s/^$1=//p"; }
[ -n "$(lfield title)" ] || fail "luci-app-ketctl: no LUCI_TITLE"
expect "luci-app-ketctl: architecture" "all" "$(lfield pkgarch)"
ldeps=$(dep_names "$(lfield depends)")
for want in ketctl luci-base rpcd; do
  printf '%s\n' "$ldeps" | grep -qxF "$want" || fail "LUCI_DEPENDS lacks $want: $(lfield depends)"
done
for r in $releases; do
  # shellcheck disable=SC2046 # one name per word
  missing=$(missing_in "$r" $(printf '%s\n' "$ldeps" | grep -vxF ketctl))
  expect "luci-app-ketctl: dependencies that OpenWrt $r lacks" "" "$(printf '%s' "$missing" | tr '\n' ' ')"
done
grep -q '^# call BuildPackage' "$app/Makefile" || fail "luci-app-ketctl: the buildroot's scan needs the BuildPackage comment"

for f in root/usr/libexec/rpcd/luci.ketctl root/usr/share/rpcd/acl.d/luci-app-ketctl.json \
  root/usr/share/luci/menu.d/luci-app-ketctl.json htdocs/luci-static/resources/view/ketctl/overview.js \
  htdocs/luci-static/resources/view/status/include/70_ketctl.js htdocs/luci-static/resources/ketctl/status.js; do
  [ -f "$app/$f" ] || fail "luci-app-ketctl lacks $f"
done
[ -x "$app/root/usr/libexec/rpcd/luci.ketctl" ] || fail "the rpcd plugin is not executable"
expect "the rpcd plugin's interpreter" "#!/bin/sh" "$(head -n 1 "$app/root/usr/libexec/rpcd/luci.ketctl")"

# The menu entry opens a view that exists and needs the app's own ACL
# group; every module a view requires is the app's own or LuCI's.
menu=$(python3 -c '
import json, sys
menu = json.load(open(sys.argv[1]))
acl = json.load(open(sys.argv[2]))
for path, e in menu.items():
    print(path, e["action"]["type"], e["action"]["path"], e["depends"]["acl"] == list(acl))
' "$app/root/usr/share/luci/menu.d/luci-app-ketctl.json" "$app/root/usr/share/rpcd/acl.d/luci-app-ketctl.json") ||
  fail "luci-app-ketctl: menu or ACL is not valid JSON"
expect "menu entry" "admin/services/ketctl view ketctl/overview True" "$menu"
res=$app/htdocs/luci-static/resources
[ -f "$res/view/ketctl/overview.js" ] || fail "the menu's view is missing"
modules=$(sed -n "s/^'require \([a-z.]*\).*';$/\1/p" "$res"/view/ketctl/*.js "$res"/view/status/include/*.js "$res"/ketctl/*.js | sort -u)
[ -n "$modules" ] || fail "luci-app-ketctl: no required modules found"
for m in $modules; do
  case $m in
    baseclass | dom | form | poll | rpc | ui | uci | view) ;; # LuCI's own
    *) [ -f "$res/$(echo "$m" | tr . /).js" ] || fail "luci-app-ketctl: required module $m is missing" ;;
  esac
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "openwrt package: all checks passed"
