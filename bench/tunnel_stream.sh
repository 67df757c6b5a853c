#!/usr/bin/env bash
# One TCP stream (iperf3, device -> PC, alternating rounds) through the relay
# driver's data tunnel (TLS 1.2 records, AES-128 with SHA-1, on a connection
# of its own) next to one through the relay driver's TLS 1.2 server
# connection, the path of bench/relay_stream.sh. Each path has a namespace of
# its own, made here and deleted on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
host=$(dirname "$bin")/tests/peers/relay_host/relay_host
[ "$(id -u)" -eq 0 ] || { echo "tunnel_stream: skipped (needs root)"; exit 0; }
for t in iperf3 ip; do
  command -v $t >/dev/null || { echo "tunnel_stream: skipped ($t missing)"; exit 0; }
done
[ -x "$host" ] || { echo "tunnel_stream: skipped (no relay host at $host)"; exit 0; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del fl-btun-$$ 2>/dev/null || true
  ip netns del fl-btls-$$ 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/tun" "$tmp/tls"
bench_relay_ns fl-btun-$$ "$tmp/tun" tunnel
bench_wait_for "$tmp/tun/host.out" 'Data tunnel operational!' 30
tun_host=$host_pid
bench_relay_ns fl-btls-$$ "$tmp/tls"
tls_host=$host_pid

# One receiver rate in Gbit/s, device -> PC, in namespace $1.
secs=$(bench_seconds 3)
rate1() { ip netns exec "$1" iperf3 -c 10.127.128.140 -p 5201 -t "$secs" -f g -R | awk '/receiver/ {print $7}'; }

tunnel=() relay=()
for _ in $(seq "$(bench_rounds)"); do
  tunnel+=("$(rate1 fl-btun-$$)")
  relay+=("$(rate1 fl-btls-$$)")
done
bench_figure "relay stream device->pc through the data tunnel against the relay's TLS 1.2 connection" Gbit/s 2 \
  "TLS connection" "${tunnel[*]}" "${relay[*]}"

# Where each path's CPU goes, stage by stage (bench/lib.sh).
bench_relay_cpu fl-btun-$$ "$tmp/tun" "$tun_host" "relay stream device->pc through the data tunnel"
bench_relay_cpu fl-btls-$$ "$tmp/tls" "$tls_host" "relay stream device->pc through the TLS connection"
