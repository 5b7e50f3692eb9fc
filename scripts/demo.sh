#!/bin/sh
# Builds ketctl and shows it. The lab demo (a router namespace connected to a
# provisioning service, a DoH resolver and a WireGuard peer) replaces this
# once the tunnel runner lands; for now it shows the command line and status.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KETCTL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT INT TERM
echo "\$ ketctl --help"
"$build/cmd/ketctl/ketctl" --help
echo
echo "\$ ketctl status"
KETCTL_RUN_DIR=$run_dir "$build/cmd/ketctl/ketctl" status
