#!/usr/bin/env bash
# The TLS client next to OpenSSL: full handshakes against one s_server (ours,
# then `openssl s_time -new` against the same server), client CPU per
# handshake, and record-layer throughput.
set -euo pipefail
bin_dir=${BENCH_BIN:-build-bench/bench}
pki=$(dirname "$bin_dir")/pki/test
secs=${TLS_BENCH_SECONDS:-5}
out=$(mktemp)
openssl s_server -accept 127.0.0.1:0 -cert "$pki/leaf_sha256.pem" -key "$pki/leaf_sha256.key" \
  -tls1_2 -cipher AES128-SHA -www >"$out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -aq 'ACCEPT 127.0.0.1:' "$out" && break; sleep 0.1; done
port=$(grep -ao 'ACCEPT 127.0.0.1:[0-9]*' "$out" | cut -d: -f2)

read -r _ n real user < <("$bin_dir/tls_client" handshakes "$port" "$secs" | awk '{print $1, $2, $4, $6}')
st=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$secs" -cipher AES128-SHA 2>/dev/null | grep connections)
o_n=$(echo "$st" | awk '/connections\/user sec/ {print $1}')
o_user_rate=$(echo "$st" | awk '/connections\/user sec/ {print $5}')
o_real=$(echo "$st" | awk '/real seconds/ {print $4}')
awk -v n="$n" -v r="$real" -v on="$o_n" -v orl="$o_real" 'BEGIN {
  a = n / r; b = on / orl;
  printf "Full handshakes per second (one s_server, AES128-SHA): fernlock %.1f /s, openssl %.1f /s, ratio %.2f\n", a, b, a / b }'
awk -v n="$n" -v u="$user" -v our="$o_user_rate" 'BEGIN {
  a = 1000 * u / n; b = 1000 / our;
  printf "Client CPU per full handshake (user time): fernlock %.3f ms, openssl %.3f ms, ratio %.2f\n", a, b, a / b }'
"$bin_dir/tls_client" records "$pki"
