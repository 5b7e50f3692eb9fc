#!/bin/sh
# Makes a throw-away certificate authority and one server certificate signed
# by it, for the lab and the tests:
#
#   pki.sh DIR NAME...
#
# writes DIR/ca.pem, DIR/ca.key, DIR/server.pem (leaf, then CA) and
# DIR/server.key. Each NAME becomes a subjectAltName: IP literals as IP
# entries, everything else as DNS entries. An existing CA in DIR is reused,
# so several server certificates can share one root (the key and
# certificate files of the server are replaced).
set -eu

if [ $# -lt 2 ]; then
  echo "usage: pki.sh DIR NAME..." >&2
  exit 2
fi
dir=$1
shift
mkdir -p "$dir"
umask 077

if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=ketctl test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi

san=""
for name in "$@"; do
  case $name in
    *:*|[0-9]*.[0-9]*.[0-9]*.[0-9]*) entry="IP:$name" ;;
    *) entry="DNS:$name" ;;
  esac
  san="${san:+$san,}$entry"
done

ext=$(mktemp "$dir/ext.XXXXXX")
csr=$(mktemp "$dir/csr.XXXXXX")
trap 'rm -f "$ext" "$csr"' EXIT
cat >"$ext" <<EOT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EOT

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$dir/server.key" -out "$csr" -subj "/CN=$1" 2>/dev/null
openssl x509 -req -in "$csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -out "$dir/server.crt" -days 2 -extfile "$ext" 2>/dev/null
cat "$dir/server.crt" "$dir/ca.pem" >"$dir/server.pem"
rm -f "$dir/server.crt" "$dir/ca.srl"
chmod 644 "$dir/ca.pem" "$dir/server.pem"
