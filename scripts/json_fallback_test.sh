#!/bin/sh
# The build finds nlohmann-json where no CMake package file is installed, as
# on OpenWrt (its nlohmannjson installs the headers and nlohmann_json.pc):
# once through pkg-config, once through the bare header with no .pc file
# either. Each configures the project without tests and benchmarks and
# compiles the module that includes the library.
#   json_fallback_test.sh <source dir>
set -eu
src=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ketctl-json.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# A pkg-config directory with every .pc file of the machine but nlohmann's.
mkdir "$tmp/pc"
for d in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  [ -d "$d" ] || continue
  for pc in "$d"/*.pc; do
    [ -e "$pc" ] || continue
    case ${pc##*/} in nlohmann_json.pc) continue ;; esac
    [ -e "$tmp/pc/${pc##*/}" ] || ln -s "$pc" "$tmp/pc/"
  done
done

# build NAME WANT_LINE [env...]: configures and compiles with the CMake
# package hidden; the configure output must name how the library was found.
build() {
  name=$1
  want=$2
  shift 2
  dir=$tmp/$name
  if ! env "$@" cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKETCTL_TESTS=OFF -DKETCTL_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
    >"$tmp/$name.log" 2>&1; then
    echo "FAIL: $name: configure failed" >&2
    cat "$tmp/$name.log" >&2
    failures=$((failures + 1))
    return
  fi
  grep -q "$want" "$tmp/$name.log" || {
    echo "FAIL: $name: configure did not say \"$want\"" >&2
    failures=$((failures + 1))
  }
  if ! cmake --build "$dir" --target ketctl_jsonio >>"$tmp/$name.log" 2>&1; then
    echo "FAIL: $name: ketctl_jsonio does not build" >&2
    tail -n 30 "$tmp/$name.log" >&2
    failures=$((failures + 1))
  fi
}

build pkgconfig "nlohmann_json .* from pkg-config"
build header "nlohmann_json header in" PKG_CONFIG_LIBDIR="$tmp/pc" PKG_CONFIG_PATH=

[ "$failures" -eq 0 ] || exit 1
echo "nlohmann-json found without its CMake package file"
