#!/usr/bin/env bash
# The TLS client next to OpenSSL's client: full handshakes against one
# s_server (TLS 1.2, AES128-SHA), the client's CPU per handshake, and
# record-layer throughput.
set -euo pipefail
bin_dir=${BENCH_BIN:-build-release/bench}
pki=$(dirname "$bin_dir")/pki
[ -f "$pki/test/leaf_sha256.pem" ] || { echo "tls_client: no test certificates in $pki/test" >&2; exit 1; }
out=$(mktemp)
openssl s_server -accept 127.0.0.1:0 -cert "$pki/test/leaf_sha256.pem" -key "$pki/test/leaf_sha256.key" \
  -tls1_2 -cipher AES128-SHA -www >"$out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -aq 'ACCEPT 127.0.0.1:' "$out" && break; sleep 0.1; done
port=$(grep -ao 'ACCEPT 127.0.0.1:[0-9]*' "$out" | cut -d: -f2)
"$bin_dir/tls_client" handshakes "$port" "$pki"
"$bin_dir/tls_client" records "$pki/test"
