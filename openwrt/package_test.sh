#!/bin/sh
# Checks the OpenWrt package without an OpenWrt tree: the package Makefile
# runs under GNU make against a minimal stand-in for the buildroot's
# rules.mk, package.mk and cmake.mk (only the names the Makefile uses), and
# the init script runs under /bin/sh with stand-ins for the procd helpers
# that /etc/rc.common provides, which log their arguments.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-openwrt.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect NAME WANT GOT
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf '  want: %s\n  got:  %s\n' "$2" "$3" >&2
  fi
}

# --- the package Makefile ----------------------------------------------

top=$tmp/top
mkdir -p "$top/include" "$tmp/src/cmd" "$tmp/src/.git" "$tmp/src/build-x" "$tmp/src/openwrt"
echo 'project(x)' >"$tmp/src/CMakeLists.txt"
echo 'int main() {}' >"$tmp/src/cmd/main.cpp"
echo 'ref' >"$tmp/src/.git/HEAD"
echo 'obj' >"$tmp/src/build-x/a.o"

cat >"$top/rules.mk" <<'EOF'
INCLUDE_DIR := $(TOPDIR)/include
BUILD_DIR := $(TOPDIR)/build_dir
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
EOF
cat >"$top/include/package.mk" <<'EOF'
PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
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
	@echo 'name=$(PKG_NAME) version=$(PKG_VERSION) release=$(PKG_RELEASE) license=$(PKG_LICENSE)'
	@echo 'section=$(SECTION) category=$(CATEGORY)'
	@echo 'depends=$(strip $(DEPENDS))'
	@echo 'build_depends=$(PKG_BUILD_DEPENDS)'
	@echo 'cmake_options=$(strip $(CMAKE_OPTIONS))'
	@echo 'binary_dir=$(CMAKE_BINARY_DIR)'
prepare:
	$(Build/Prepare)
compile:
	$(Build/Compile)
install:
	$(Build/Install)
	$(call Package/$(STUB_PACKAGE)/install,$(TOPDIR)/ipkg)
EOF

pkgmake() {
  make -s --no-print-directory -C "$here" -f Makefile -f "$top/steps.mk" \
    TOPDIR="$top" KETCTL_SOURCE_DIR="$tmp/src" "$@"
}

show=$(pkgmake show) || fail "make show"
field() { printf '%s\n' "$show" | sed -n "s/^$1=//p"; }
expect "package name" "name=ketctl" "$(printf '%s\n' "$show" | sed -n 's/^\(name=[^ ]*\).*/\1/p')"
expect "section" "section=net category=Network" "$(printf '%s\n' "$show" | grep '^section=')"
for dep in +libstdcpp +libcurl +libnghttp2 +libopenssl +libsodium +libfmt +ip-full +ipset \
  +iptables +iptables-mod-ipset +kmod-ipt-ipset +kmod-tun; do
  case " $(field depends) " in
    *" $dep "*) ;;
    *) fail "DEPENDS lacks $dep: $(field depends)" ;;
  esac
done
expect "build depends" "nlohmann-json" "$(field build_depends)"
case " $(field cmake_options) " in
  *" -DKETCTL_TESTS=OFF "*) ;;
  *) fail "CMAKE_OPTIONS lacks -DKETCTL_TESTS=OFF: $(field cmake_options)" ;;
esac
bin_dir=$(field binary_dir)

pkgmake prepare || fail "make prepare"
pkg_dir=${bin_dir%/*}
if [ ! -f "$pkg_dir/CMakeLists.txt" ] || [ ! -f "$pkg_dir/cmd/main.cpp" ]; then
  fail "Build/Prepare did not copy the source tree to $pkg_dir"
fi
for left_out in .git build-x openwrt; do
  [ ! -e "$pkg_dir/$left_out" ] || fail "Build/Prepare copied $left_out"
done

pkgmake compile || fail "make compile"
expect "compile step" "ninja -C $bin_dir ketctl" "$(cat "$top/compile.log" 2>/dev/null)"

mkdir -p "$bin_dir/cmd/ketctl"
printf 'program' >"$bin_dir/cmd/ketctl/ketctl"
pkgmake install || fail "make install"
[ -x "$top/ipkg/usr/bin/ketctl" ] || fail "no executable /usr/bin/ketctl in the package"
[ -x "$top/ipkg/etc/init.d/ketctl" ] || fail "no executable /etc/init.d/ketctl in the package"
cmp -s "$here/files/ketctl.init" "$top/ipkg/etc/init.d/ketctl" ||
  fail "/etc/init.d/ketctl differs from files/ketctl.init"

# --- the procd init script ---------------------------------------------

# Runs start_service with RUN_DIR set to $1 and prints the procd calls.
procd_calls() {
  RUN_DIR_WANT=$1 sh -c '
    procd_open_instance() { echo "open_instance $*"; }
    procd_set_param() { echo "set_param $*"; }
    procd_close_instance() { echo "close_instance $*"; }
    . "$1"
    RUN_DIR=$RUN_DIR_WANT
    echo "USE_PROCD=$USE_PROCD"
    case $START$STOP in *[!0-9]*|"") echo "START=$START STOP=$STOP are not numbers" ;; esac
    start_service
  ' sh "$here/files/ketctl.init"
}

want='USE_PROCD=1
open_instance 
set_param command /usr/bin/ketctl daemon
set_param respawn 3600 5 5
set_param stdout 1
set_param stderr 1
set_param term_timeout 5
close_instance '
expect "procd instance" "$want" "$(procd_calls '')"

want_env=$(printf '%s\n' "$want" | sed 's|^set_param command .*|&\nset_param env KETCTL_RUN_DIR=/etc/ketctl|')
expect "procd instance with RUN_DIR" "$want_env" "$(procd_calls /etc/ketctl)"

case $(head -n 1 "$here/files/ketctl.init") in
  '#!/bin/sh /etc/rc.common') ;;
  *) fail "init script does not start with #!/bin/sh /etc/rc.common" ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "openwrt package: all checks passed"
