#!/usr/bin/env bash
# The server link against the Keystead test server: connect time to state 15
# next to `openssl s_time -new` handshakes against the same server, and the
# send throughput of one authorised link (PXP and TLS 1.2) next to
# `openssl speed` of the same ciphers; plus the link's share of its own PXP
# protection speed.
set -euo pipefail
bin=${BENCH_BIN:-build-bench/bench}/serverlink
secs=${FL_BENCH_SECONDS:-3}
fifo=$(mktemp -u)
mkfifo "$fifo"
out=$(mktemp)
trap 'exec 3>&- 2>/dev/null || true; rm -f "$fifo" "$out"' EXIT
"$bin" connect 50 <"$fifo" >"$out" &
pid=$!
exec 3>"$fifo"
for _ in $(seq 300); do grep -q '^port ' "$out" && break; sleep 0.1; done
port=$(awk '/^port/ {print $2}' "$out")
st=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$secs" -cipher AES128-SHA 2>/dev/null | grep 'real seconds')
exec 3>&-
wait $pid
tls12=$(awk '/^connect tls12/ {print $3}' "$out")
pxp=$(awk '/^connect pxp/ {print $3}' "$out")
awk -v ours="$tls12" -v st="$st" 'BEGIN {
  split(st, f, " "); n = f[1]; real = f[4];
  peer = 1000 * real / n;
  printf "Connect to state 15 over loopback (TLS 1.2, median): fernlock %.2f ms, openssl s_time -new handshake %.2f ms, ratio %.2f\n", ours, peer, ours / peer }'
awk -v ours="$pxp" -v st="$st" 'BEGIN {
  split(st, f, " "); peer = 1000 * f[4] / f[1];
  printf "Connect to state 15 over loopback (TLS 1.0 mode, PXP, median): fernlock %.2f ms, openssl s_time -new handshake %.2f ms, ratio %.2f\n", ours, peer, ours / peer }'

"$bin" send "$secs" >"$out"
aes=$(openssl speed -evp aes-128-cbc -bytes 4096 -seconds "$secs" 2>/dev/null | awk '/^AES-128-CBC/ {sub("k", "", $2); print $2 / 1000}')
stitched=$(openssl speed -evp aes-128-cbc-hmac-sha1 -bytes 4096 -seconds "$secs" 2>/dev/null | awk '/^AES-128-CBC-HMAC-SHA1/ {sub("k", "", $2); print $2 / 1000}')
awk -v aes="$aes" -v st="$stitched" '
  /^send pxp/ { printf "PXP link send throughput (4064-byte messages, %d msg/s): fernlock %.1f MB/s, openssl speed aes-128-cbc %.1f MB/s, ratio %.2f\n", $4, $3, aes, $3 / aes; pxp = $3 }
  /^send tls12/ { printf "TLS 1.2 link send throughput (AES128-SHA, 4064-byte messages, %d msg/s): fernlock %.1f MB/s, openssl speed aes-128-cbc-hmac-sha1 %.1f MB/s, ratio %.2f\n", $4, $3, st, $3 / st }
  /^send pxp/ { pxp_cpu = $5 }
  /^send tls12/ { tls_cpu = $5 }
  /^seal/ { seal[$2] = $3 }
  /^ratio tls12/ { printf "TLS 1.2 link send per second of the sending thread'"'"'s CPU next to the TLS record protection alone (AES128-SHA, alternating rounds, medians): fernlock link %.1f MB/s, fernlock protection %.1f MB/s, ratio %.2f\n", tls_cpu, seal["tls12"], $3 }
  /^ratio pxp/ { printf "PXP link send per second of the sending thread'"'"'s CPU next to the PXP protection alone (alternating rounds, medians): fernlock link %.1f MB/s, fernlock protection %.1f MB/s, ratio %.2f\n", pxp_cpu, seal["pxp"], $3 }' "$out"
