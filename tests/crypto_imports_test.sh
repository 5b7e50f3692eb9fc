#!/bin/sh
# The ketctl binary takes no BLAKE2 from OpenSSL: routers' libcrypto builds
# often leave it out (no-blake2), so asking for it there finds nothing. It
# neither imports a digest or MAC lookup nor carries OpenSSL's names for
# BLAKE2.
#   crypto_imports_test.sh <path of ketctl>
set -eu
exe=$1
failures=0

imports=$(nm -D --undefined-only "$exe")
for sym in EVP_MD_fetch EVP_MAC_fetch EVP_get_digestbyname EVP_blake2s256 EVP_blake2b512; do
  if printf '%s\n' "$imports" | grep -q "^ *U $sym\(@\|$\)"; then
    echo "FAIL: ketctl imports $sym" >&2
    failures=$((failures + 1))
  fi
done

names=$(strings -a "$exe" | grep -E 'BLAKE2S-256|BLAKE2SMAC|BLAKE2s256|BLAKE2B-512|BLAKE2BMAC|BLAKE2b512' || true)
if [ -n "$names" ]; then
  echo "FAIL: ketctl names OpenSSL's BLAKE2 algorithms:" >&2
  printf '  %s\n' "$names" >&2
  failures=$((failures + 1))
fi

# The check itself must see imports at all, or it proves nothing.
printf '%s\n' "$imports" | grep -q 'EVP_CIPHER_fetch' || {
  echo "FAIL: nm -D shows no EVP_CIPHER_fetch import; is this the dynamic ketctl?" >&2
  failures=$((failures + 1))
}

[ "$failures" -eq 0 ] || exit 1
echo "ketctl: no BLAKE2 from OpenSSL"
