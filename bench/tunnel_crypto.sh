#!/usr/bin/env bash
# Data-tunnel record protection on one core next to OpenSSL's stitched
# AES-CBC with HMAC-SHA1 (TLS 1.2 record format, suite AES128-SHA) and its
# plain AES-128-CBC (the link's own record format, which has no MAC), for
# the same record sizes. Both sides run pinned to one CPU.
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
bin=${BENCH_BIN:-build-release/bench}/tunnel_crypto
secs=$(bench_quick && echo 0.05 || echo 1)
ossl_secs=$(bench_seconds 1)
cpu=$(( $(nproc) - 1 ))

# MB/s of `openssl speed` for one cipher and size.
openssl_rate() {
  taskset -c "$cpu" openssl speed -mr -evp "$1" -bytes "$2" -seconds "$ossl_secs" 2>/dev/null |
    awk -F: '/^\+F:/ { printf "%.1f\n", $4 / 1e6 }'
}

for row in "tls aes-128-cbc-hmac-sha1 256" "tls aes-128-cbc-hmac-sha1 1024" "tls aes-128-cbc-hmac-sha1 4096" \
           "pxp aes-128-cbc 4096"; do
  set -- $row
  ours=() theirs=()
  for _ in $(seq "$(bench_rounds)"); do
    ours+=("$(taskset -c "$cpu" "$bin" "$1" "$3" "$secs")")
    theirs+=("$(openssl_rate "$2" "$3")")
  done
  bench_figure "tunnel $1 records of $3 bytes" MB/s 1 "openssl $2" "${ours[*]}" "${theirs[*]}"
done
