#!/bin/sh
# Runs a DNS-over-HTTPS resolver (RFC 8484) that answers from local data
# only, for the lab, the tests and the benchmark:
#
#   [DOH_SERVER=unbound|knot|dnsdist] doh-resolver.sh DIR ADDR DOH_PORT UDP_PORT
#
# The servers are independent implementations from Debian's packages:
#   unbound (default)  HTTP/2 only, the whole zone below;
#   knot               knot-resolver's doh2 listener (HTTP/2), names from
#                      its hints module: www (A only) and h1 .. h50;
#   dnsdist            dnsdist's DoH frontend (HTTP/2 and HTTP/1.1 by ALPN),
#                      answering www (A) and h1 .. h50 itself by spoofing.
# knot-resolver and dnsdist must run in a network namespace without a route
# out: they would otherwise prime root hints and poll for updates.
#
# DIR receives a throw-away CA (ca.pem, reused when DIR already holds one),
# the server's certificate and key, and the server's configuration. The
# resolver listens for DoH on ADDR:DOH_PORT (path /dns-query) and for plain
# DNS on ADDR:UDP_PORT. The certificate names ADDR, localhost, doh.test,
# 127.0.0.1 and ::1. The server runs in the foreground in place of this
# script, so the caller's child pid is the resolver's. With DOH_CERTS_ONLY=1
# in the environment it stops after writing the certificate files.
#
# Zone example.lab (unbound):
#   www.example.lab   A 192.0.2.1, AAAA 2001:db8::1
#   alias.example.lab CNAME www.example.lab
#   mail.example.lab  A 192.0.2.25; example.lab MX 10 mail.example.lab
#   txt.example.lab   TXT
#   h1 .. h50.example.lab A 192.0.2.101 .. 150 (query mixes for benchmarks)
set -eu

if [ $# -ne 4 ]; then
  echo "usage: doh-resolver.sh DIR ADDR DOH_PORT UDP_PORT" >&2
  exit 2
fi
dir=$1 addr=$2 doh_port=$3 udp_port=$4
mkdir -p "$dir"
umask 077

if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj "/CN=ketctl test DoH CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi

case $addr in
  *:*|[0-9]*.[0-9]*.[0-9]*.[0-9]*) own="IP:$addr" ;;
  *) own="DNS:$addr" ;;
esac
cat >"$dir/ext.cnf" <<EOT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$own,DNS:localhost,DNS:doh.test,IP:127.0.0.1,IP:::1
EOT
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=doh.test" 2>/dev/null
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/ext.cnf" 2>/dev/null
rm -f "$dir/server.csr" "$dir/ca.srl" "$dir/ext.cnf"
chmod 644 "$dir/ca.pem"
[ "${DOH_CERTS_ONLY:-0}" = 1 ] && exit 0

case $addr in
  *:*) bracketed="[$addr]" ;;
  *) bracketed=$addr ;;
esac

case ${DOH_SERVER:-unbound} in
  unbound) ;;
  knot)
    {
      echo "net.listen('$addr', $doh_port, { kind = 'doh2' })"
      echo "net.listen('$addr', $udp_port, { kind = 'dns' })"
      echo "net.tls('$dir/server.pem', '$dir/server.key')"
      # Local answers only: no root priming, no trust-anchor updates.
      echo "trust_anchors.remove('.')"
      echo "pcall(modules.unload, 'priming')"
      echo "pcall(modules.unload, 'detect_time_skew')"
      echo "pcall(modules.unload, 'detect_time_jump')"
      echo "modules.load('hints > iterate')"
      echo "hints['www.example.lab'] = '192.0.2.1'"
      echo "for i = 1, 50 do hints['h' .. i .. '.example.lab'] = '192.0.2.' .. (100 + i) end"
      echo "cache.size = 10 * MB"
    } >"$dir/kresd.conf"
    mkdir -p "$dir/kresd"
    exec kresd -n -q -c "$dir/kresd.conf" "$dir/kresd"
    ;;
  dnsdist)
    {
      echo "setSecurityPollSuffix('')"
      echo "setLocal('$bracketed:$udp_port')"
      echo "addDOHLocal('$bracketed:$doh_port', '$dir/server.pem', '$dir/server.key', '/dns-query')"
      echo "addAction(AndRule({QNameRule('www.example.lab.'), QTypeRule(DNSQType.A)}), SpoofAction('192.0.2.1'))"
      echo "for i = 1, 50 do"
      echo "  addAction(AndRule({QNameRule('h' .. i .. '.example.lab.'), QTypeRule(DNSQType.A)}),"
      echo "            SpoofAction('192.0.2.' .. (100 + i)))"
      echo "end"
      echo "addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))"
    } >"$dir/dnsdist.conf"
    exec dnsdist --supervised --disable-syslog -C "$dir/dnsdist.conf"
    ;;
  *)
    echo "doh-resolver.sh: unknown DOH_SERVER ${DOH_SERVER}" >&2
    exit 2
    ;;
esac

hosts=""
i=1
while [ $i -le 50 ]; do
  hosts="$hosts  local-data: \"h$i.example.lab. 300 IN A 192.0.2.$((100 + i))\"
"
  i=$((i + 1))
done

cat >"$dir/unbound.conf" <<EOT
server:
  directory: "$dir"
  chroot: ""
  username: ""
  pidfile: ""
  do-daemonize: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 1
  so-reuseport: no
  interface: $addr@$doh_port
  interface: $addr@$udp_port
  port: $udp_port
  https-port: $doh_port
  http-endpoint: "/dns-query"
  tls-service-key: "$dir/server.key"
  tls-service-pem: "$dir/server.pem"
  access-control: 0.0.0.0/0 allow
  access-control: ::/0 allow
  module-config: "iterator"
  do-not-query-localhost: yes
  local-zone: "example.lab." static
  local-data: "example.lab. 300 IN SOA ns.example.lab. host.example.lab. 1 7200 900 1209600 300"
  local-data: "example.lab. 300 IN NS ns.example.lab."
  local-data: "example.lab. 300 IN MX 10 mail.example.lab."
  local-data: "www.example.lab. 300 IN A 192.0.2.1"
  local-data: "www.example.lab. 300 IN AAAA 2001:db8::1"
  local-data: "alias.example.lab. 300 IN CNAME www.example.lab."
  local-data: "mail.example.lab. 300 IN A 192.0.2.25"
  local-data: "ns.example.lab. 300 IN A 192.0.2.53"
  local-data: "txt.example.lab. 300 IN TXT \"ketctl lab\" \"second string\""
$hosts
remote-control:
  control-enable: no
EOT

exec unbound -d -c "$dir/unbound.conf"
