#!/bin/sh
# The lab: a small world in network namespaces for the demo and the
# end-to-end tests.
#
#   lab.sh up           build it (needs root and a built ketctl for nothing yet)
#   lab.sh down         remove everything it made
#   lab.sh router CMD…  run CMD in the router namespace, where names resolve
#                       through the lab's hosts file and the lab's CA is the
#                       trusted root (a private mount namespace per command)
#   lab.sh wan CMD…     run CMD in the wan namespace
#   lab.sh env          print the lab's settings as shell assignments
#
# LAB_ID (default 0) keeps several labs apart; LAB_DIR (default
# /tmp/ketctl-lab-$LAB_ID) holds keys, certificates, logs and pids.
#
#   router ns "ktlab${LAB_ID}r"                 wan ns "ktlab${LAB_ID}w"
#   wan0 10.99.0.2/24  ---- veth ----  rtr0 10.99.0.1/24 (gateway)
#   default via 10.99.0.1                   10.99.0.10  api.prov.lab  (provisioning, :443)
#   kettun 10.200.0.2 (made by ketctl)      10.99.0.53  doh.test      (DoH resolver, :443)
#                                           wg peer on 10.99.0.1:51820, tunnel 10.200.0.1/24
#                                           10.77.0.1  in the listed network 10.77.0.0/24,
#                                                      reachable only through the tunnel
#                                           10.88.0.1  in an unlisted network, via the WAN
set -eu

here=$(cd "$(dirname "$0")" && pwd)
id=${LAB_ID:-0}
dir=${LAB_DIR:-/tmp/ketctl-lab-$id}
rns=ktlab${id}r
wns=ktlab${id}w
wgif=ktpeer${id}
py=/usr/bin/python3

LAB_SERVER=prov.lab
LAB_USER=router1
LAB_PASSWORD=lab-password
LAB_TOKEN=lab-token-1

in_r() { ip netns exec "$rns" "$@"; }
in_w() { ip netns exec "$wns" "$@"; }

# name cmd...: start a program (not a shell function, so that the pid is the
# program's and no shell lingers holding our output) in the background.
start_bg() {
  name=$1
  shift
  "$@" >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

wait_for() { # what, tries, cmd...
  what=$1 tries=$2
  shift 2
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ "$i" -ge "$tries" ]; then
      echo "lab: $what did not come up" >&2
      return 1
    fi
    sleep 0.1
  done
}

up() {
  if ip netns list | grep -qw "$rns"; then
    echo "lab: $rns exists already; run lab.sh down first" >&2
    exit 1
  fi
  mkdir -p "$dir/run"
  chmod 700 "$dir"

  ip netns add "$rns"
  ip netns add "$wns"
  in_r ip link set lo up
  in_w ip link set lo up
  ip link add "ktw${id}" type veth peer name "ktr${id}"
  ip link set "ktw${id}" netns "$rns"
  ip link set "ktr${id}" netns "$wns"
  in_r ip link set "ktw${id}" name wan0
  in_w ip link set "ktr${id}" name rtr0
  in_r ip addr add 10.99.0.2/24 dev wan0
  in_r ip link set wan0 up
  in_r ip route add default via 10.99.0.1 dev wan0
  # The router's own firewall masquerades what leaves by the tunnel, as an
  # OpenWrt zone with masquerading does: packets the router sends itself get
  # their source chosen for the WAN before the mark reroutes them, and the
  # peer accepts only the tunnel address.
  in_r iptables -t nat -A POSTROUTING -o kettun -j MASQUERADE
  in_w ip addr add 10.99.0.1/24 dev rtr0
  in_w ip addr add 10.99.0.10/24 dev rtr0
  in_w ip addr add 10.99.0.53/24 dev rtr0
  in_w ip link set rtr0 up
  # Hosts of the listed and the unlisted network (no dummy driver needed).
  in_w ip addr add 10.77.0.1/32 dev lo
  in_w ip addr add 10.88.0.1/32 dev lo
  # The listed network answers only what comes through the tunnel.
  in_w iptables -A INPUT -i rtr0 -d 10.77.0.0/24 -j DROP

  # Certificates: one CA for the provisioning service, one for the resolver;
  # the router trusts both and nothing else.
  "$here/pki.sh" "$dir/pki" api.prov.lab >/dev/null
  mkdir -p "$dir/doh"
  cat "$dir/pki/ca.pem" >"$dir/ca-bundle.pem"
  printf '127.0.0.1 localhost\n10.99.0.10 api.prov.lab\n10.99.0.53 doh.test\n' >"$dir/hosts"

  # WireGuard keys: the router's comes from the provisioning service.
  umask 077
  wg genkey >"$dir/router.key"
  wg pubkey <"$dir/router.key" >"$dir/router.pub"
  wg genkey >"$dir/peer.key"
  wg pubkey <"$dir/peer.key" >"$dir/peer.pub"
  umask 022

  # The DoH resolver (unbound, local data for example.lab).
  start_bg doh ip netns exec "$wns" "$here/doh-resolver.sh" "$dir/doh" 10.99.0.53 443 53
  wait_for "the CA of the DoH resolver" 100 test -s "$dir/doh/server.pem"
  cat "$dir/doh/ca.pem" >>"$dir/ca-bundle.pem"
  wait_for "the DoH resolver" 100 in_w sh -c "ss -ltn | grep -q '10.99.0.53:443'"

  # The provisioning service.
  router_key=$(cat "$dir/router.key")
  peer_pub=$(cat "$dir/peer.pub")
  # The same answer to a token login and to a password login of router1.
  login_answer="{\"token\": \"$LAB_TOKEN\", \"private_key\": \"$router_key\",
     \"public_key\": \"$peer_pub\", \"endpoint\": \"10.99.0.1:51820\",
     \"allowed_ips\": \"10.77.0.0/24, 10.200.0.0/24\", \"address\": \"10.200.0.2/32\",
     \"dns\": \"10.200.0.1\", \"doh_url\": \"https://doh.test/dns-query\", \"mtu\": 1420}"
  cat >"$dir/scenario.json" <<EOT
{
  "rules": [
    {"method": "POST", "path": "/cpe/getinfo", "authorization": "Bearer $LAB_TOKEN",
     "json": $login_answer},
    {"method": "POST", "path": "/cpe/getinfo",
     "login": {"username": "$LAB_USER", "password": "$LAB_PASSWORD"},
     "json": $login_answer},
    {"method": "POST", "path": "/cpe/getinfo",
     "login": {"username": "router2", "password": "other-password"},
     "json": {"token": "lab-token-2", "private_key": "$router_key", "public_key": "$peer_pub",
              "endpoint": "10.99.0.1:51820", "address": "10.200.0.2/32",
              "doh_url": "https://doh.test/dns-query"}},
    {"method": "POST", "path": "/cpe/getinfo", "status": 401,
     "body": "{\"error\":\"invalid credentials\"}"},
    {"method": "GET", "path": "/cpe/getroutes", "authorization": "Bearer $LAB_TOKEN",
     "json": {"routes": ["10.77.0.0/24"]}},
    {"method": "GET", "path": "/cpe/getroutes", "status": 403, "body": "forbidden"}
  ]
}
EOT
  start_bg provision ip netns exec "$wns" "$py" "$here/provision/server.py" \
    --cert "$dir/pki/server.pem" --key "$dir/pki/server.key" \
    --scenario "$dir/scenario.json" --log "$dir/requests.jsonl" \
    --listen 10.99.0.10 --port 443
  wait_for "the provisioning service" 100 in_w sh -c "ss -ltn | grep -q '10.99.0.10:443'"

  # The WireGuard peer, with the listed network behind it.
  # LAB_WIREGUARD_GO: another wireguard-go build as the peer (bench/wg).
  start_bg wgpeer ip netns exec "$wns" env WG_PROCESS_FOREGROUND=1 "${LAB_WIREGUARD_GO:-wireguard-go}" "$wgif"
  wait_for "wireguard-go" 100 test -S "/var/run/wireguard/$wgif.sock"
  in_w wg set "$wgif" listen-port 51820 private-key "$dir/peer.key" \
    peer "$(cat "$dir/router.pub")" allowed-ips 10.200.0.2/32
  in_w ip addr add 10.200.0.1/24 dev "$wgif"
  in_w ip link set "$wgif" up
}

kill_pidfile() {
  f=$dir/$1.pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  # Only a process of ours: one still running inside a lab namespace.
  kill "$pid" 2>/dev/null || true
  rm -f "$f"
}

down() {
  for ns in "$rns" "$wns"; do
    if ip netns list | grep -qw "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    fi
  done
  kill_pidfile wgpeer
  kill_pidfile provision
  kill_pidfile doh
  sleep 0.2
  for ns in "$rns" "$wns"; do
    if ip netns list | grep -qw "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -f "/var/run/wireguard/$wgif.sock"
  rm -rf "$dir"
}

router() {
  # A private mount namespace per command: the lab's hosts file and CA bundle
  # stand in for the system's, for this command only. Every step execs, so
  # the caller's child is the command itself (signals reach it directly).
  # shellcheck disable=SC2016
  exec ip netns exec "$rns" unshare -m --propagation private sh -c '
    mount --bind "$1/hosts" /etc/hosts &&
    mount --bind "$1/ca-bundle.pem" /etc/ssl/certs/ca-certificates.crt &&
    run_dir=$2 && shift 2 && exec env KETCTL_RUN_DIR="$run_dir" "$@"' sh "$dir" "$run_dir" "$@"
}

case ${1:-} in
  up) up ;;
  down) down ;;
  router) shift; run_dir=${KETCTL_RUN_DIR:-$dir/run}; router "$@" ;;
  wan) shift; in_w "$@" ;;
  env)
    printf 'LAB_DIR=%s\nLAB_ROUTER_NS=%s\nLAB_WAN_NS=%s\nLAB_PEER_IF=%s\n' "$dir" "$rns" "$wns" "$wgif"
    printf 'LAB_SERVER=%s\nLAB_USER=%s\nLAB_PASSWORD=%s\n' "$LAB_SERVER" "$LAB_USER" "$LAB_PASSWORD"
    ;;
  *)
    echo "usage: lab.sh up|down|router CMD...|wan CMD...|env" >&2
    exit 2
    ;;
esac
