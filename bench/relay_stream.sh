#!/usr/bin/env bash
# One TCP stream (iperf3, device -> PC, alternating rounds) through the whole
# relay path: the PC's kernel on the TAP, the user-mode stack, the redirect
# socket, the relay driver's frames over its TLS 1.2 connection, the Keystead
# test server's relay side (bench/relay_stream.cpp) and the device, an iperf3
# server on loopback. Next to it: the same stream straight over loopback, the
# same stream through a socat TLS 1.2 tunnel with the suite the relay
# session negotiated (set up for throughput as a user would: -b 65536 and
# encrypt-then-MAC off on both ends; socat as it comes is printed too), and
# our record layer's throughput on one core (protect and open of 4 KiB
# records, bench/tls_client.cpp). Then one more relay
# stream with the CPU share of each thread on its way, stage by stage. The
# site reads the device in bursts of up to 16 frames and seals each burst into
# one write, so that it is not the slowest stage. Everything runs in a
# namespace made here (lo and the TAP), deleted on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
top=$(dirname "$bin")
host=$top/tests/peers/relay_host/relay_host
[ "$(id -u)" -eq 0 ] || { echo "relay_stream: skipped (needs root)"; exit 0; }
for t in iperf3 socat ip; do
  command -v $t >/dev/null || { echo "relay_stream: skipped ($t missing)"; exit 0; }
done
[ -x "$host" ] || { echo "relay_stream: skipped (no relay host at $host)"; exit 0; }

ns=fl-brelay-$$
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del $ns 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
in_ns="ip netns exec $ns"

bench_relay_ns $ns "$tmp"
cert=$site_cert key=$site_key
cipher=$(awk '/^cipher / {print $2}' "$tmp/site.out")

# The tunnel a user would set up instead: TLS 1.2 with the same suite.
tls="cipher=$cipher,min-version=TLS1.2,max-version=TLS1.2"
# $1 the TLS port, $2 the port the PC connects to, then socat's own options.
socat_tunnel() {
  local tls_port=$1 entry=$2
  shift 2
  $in_ns socat "$@" OPENSSL-LISTEN:$tls_port,bind=127.0.0.1,reuseaddr,fork,cert="$cert",key="$key",verify=0,$tls \
    TCP:127.0.0.1:5201 2>/dev/null & pids+=($!)
  $in_ns socat "$@" TCP-LISTEN:$entry,bind=127.0.0.1,reuseaddr,fork OPENSSL:127.0.0.1:$tls_port,verify=0,$tls \
    2>/dev/null & pids+=($!)
}
socat_tunnel 6201 6202
bench_no_etm_conf "$tmp/no-etm.cnf"
OPENSSL_CONF="$tmp/no-etm.cnf" socat_tunnel 6203 6204 -b 65536
for port in 6202 6204; do
  for _ in $(seq 100); do $in_ns bash -c "echo >/dev/tcp/127.0.0.1/$port" 2>/dev/null && break; sleep 0.05; done
done

# One receiver rate in Gbit/s, device -> PC: $1 server address, $2 port.
secs=$(bench_seconds 3)
rate1() { $in_ns iperf3 -c "$1" -p "$2" -t "$secs" -f g -R | awk '/receiver/ {print $7}'; }

# Our record layer on one core for the same suite, in Gbit/s of records
# protected and opened, measured in each round next to the relay stream.
case $cipher in
  AES128-SHA) row="AES-128-CBC + HMAC-SHA-1" ;;
  AES128-SHA256) row="AES-128-CBC + HMAC-SHA-256" ;;
  *) row="" ;;
esac
[ -n "$row" ] || echo "relay_stream: no record-layer figure for $cipher"
record1() {
  FL_BENCH_ROUNDS=1 "$bin/tls_client" records "$top/pki/test" | awk -v r="Record layer $row," 'index($0, r) == 1 {
    sub(/.*: fernlock /, ""); printf "%.3f\n", $1 * 8 / 1000}'
}

relay=() lo=() tunnel=() tuned=() record=()
for _ in $(seq "$(bench_rounds)"); do
  relay+=("$(rate1 10.127.128.140 5201)")
  lo+=("$(rate1 127.0.0.1 5201)")
  tuned+=("$(rate1 127.0.0.1 6204)")
  tunnel+=("$(rate1 127.0.0.1 6202)")
  [ -z "$row" ] || record+=("$(record1)")
done
bench_figure "relay stream device->pc against loopback" Gbit/s 2 loopback "${relay[*]}" "${lo[*]}"
bench_figure "relay stream device->pc against a socat TLS 1.2 tunnel ($cipher)" Gbit/s 2 \
  "socat (-b 65536, no encrypt-then-MAC)" "${relay[*]}" "${tuned[*]}"
bench_figure "relay stream device->pc against a socat TLS 1.2 tunnel ($cipher)" Gbit/s 2 \
  "socat as it comes (8 KiB pieces, encrypt-then-MAC)" "${relay[*]}" "${tunnel[*]}"
[ -z "$row" ] || bench_figure "relay stream device->pc against our record layer on one core ($cipher)" Gbit/s 2 \
  "record layer" "${relay[*]}" "${record[*]}"

# Where the stream's CPU goes, stage by stage (bench/lib.sh).
bench_relay_cpu $ns "$tmp" "$host_pid" "relay stream device->pc"
