#!/usr/bin/env bash
# Data-tunnel record protection on one core, pinned to one CPU, for the same
# record sizes, next to two OpenSSL figures:
# - `openssl speed` of the stitched AES-CBC with HMAC-SHA1 (suite AES128-SHA)
#   and of plain AES-128-CBC (the link's own records, which have no MAC).
#   For the stitched cipher this encrypts and hashes a stream of buffers of
#   the size: no record header or sequence number in the MAC, no explicit
#   IV, no MAC finish (outer hash), padding or encryption of MAC and padding.
#   A TLS 1.2 record of 256 bytes costs six SHA-1 blocks and nineteen AES
#   blocks where that buffer costs four and sixteen.
# - OpenSSL's same stitched cipher sealing whole TLS 1.2 records the way its
#   TLS stack does (`tunnel_crypto libssl`: a random explicit IV from its
#   generator per record, the record-mode MAC and padding), the same bytes
#   as ours.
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
  ours=() theirs=() records=()
  for _ in $(seq "$(bench_rounds)"); do
    ours+=("$(taskset -c "$cpu" "$bin" "$1" "$3" "$secs")")
    theirs+=("$(openssl_rate "$2" "$3")")
    if [ "$1" = tls ]; then records+=("$(taskset -c "$cpu" "$bin" libssl "$3" "$secs")"); fi
  done
  bench_figure "tunnel $1 records of $3 bytes" MB/s 1 "openssl $2" "${ours[*]}" "${theirs[*]}"
  if [ "$1" = tls ]; then
    bench_figure "tunnel $1 records of $3 bytes, as records" MB/s 1 "OpenSSL TLS records" "${ours[*]}" "${records[*]}"
  fi
done
