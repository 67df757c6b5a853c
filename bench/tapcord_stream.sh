#!/usr/bin/env bash
# One TCP stream (iperf3, alternating rounds) between two namespaces A and B
# joined by a veth pair: through tapcord joining a TAP in each over TCP, next
# to the same stream straight over the veth pair, and next to socat relaying
# a TAP in each over UDP (one datagram a frame: what a user would otherwise
# set up). Everything runs in namespaces made here, deleted on exit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
tapcord=$(dirname "$bin")/programs/tapcord
[ "$(id -u)" -eq 0 ] || { echo "tapcord_stream: skipped (needs root)"; exit 0; }
for t in iperf3 socat; do
  command -v $t >/dev/null || { echo "tapcord_stream: skipped ($t missing)"; exit 0; }
done
[ -x "$tapcord" ] || { echo "tapcord_stream: skipped (no tapcord at $tapcord)"; exit 0; }

a=fl-btca-$$
b=fl-btcb-$$
run=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in $a $b; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT

# A's TAP is known to tapcord by its GUID; the kernel name is "fl" and the
# GUID's first 13 hex digits.
guid="{01234567-89AB-CDEF-0123-456789ABCDEF}"
for n in $a $b; do ip netns add $n; ip -n $n link set lo up; done
ip -n $a link add flva type veth peer name flvb netns $b
ip -n $a addr add 198.51.100.1/24 dev flva && ip -n $a link set flva up
ip -n $b addr add 198.51.100.2/24 dev flvb && ip -n $b link set flvb up
ip -n $a tuntap add dev fl0123456789abc mode tap
ip -n $b tuntap add dev fltap0 mode tap
ip -n $a addr add 192.0.2.1/24 dev fl0123456789abc && ip -n $a link set fl0123456789abc up
ip -n $b addr add 192.0.2.2/24 dev fltap0 && ip -n $b link set fltap0 up
mkdir -p "$run/a" "$run/b"
FL_RUN_DIR=$run/b ip netns exec $b "$tapcord" -s fltap0 >"$run/b.log" 2>&1 & pids+=($!)
sleep 0.5
FL_RUN_DIR=$run/a ip netns exec $a "$tapcord" -a 198.51.100.2 "$guid" >"$run/a.log" 2>&1 & pids+=($!)
# socat: a TAP in each namespace, frames carried one per UDP datagram.
ip netns exec $b socat UDP-LISTEN:1300 TUN:192.0.3.2/24,tun-type=tap,tun-name=flsx0,iff-up >/dev/null 2>&1 & pids+=($!)
sleep 0.3
ip netns exec $a socat UDP:198.51.100.2:1300,sourceport=1300 TUN:192.0.3.1/24,tun-type=tap,tun-name=flsx0,iff-up \
  >/dev/null 2>&1 & pids+=($!)
ip netns exec $b iperf3 -s -p 5201 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do
  ip netns exec $a ping -c 1 -W 1 192.0.2.2 >/dev/null 2>&1 && ip netns exec $a ping -c 1 -W 1 192.0.3.2 >/dev/null 2>&1 &&
    break
  sleep 0.1
done

secs=$(bench_seconds 3)
rate() { ip netns exec $a iperf3 -c "$1" -p 5201 -t "$secs" -f m | awk '/receiver/ {print $7}'; }
ours=() veth=() sock=()
for _ in $(seq "$(bench_rounds)"); do
  ours+=("$(rate 192.0.2.2)")
  veth+=("$(rate 198.51.100.2)")
  sock+=("$(rate 192.0.3.2)")
done
bench_figure "tcp stream through tapcord against a plain veth pair" Mbit/s 0 veth "${ours[*]}" "${veth[*]}"
bench_figure "tcp stream through tapcord against socat relaying a TAP over UDP" Mbit/s 0 socat "${ours[*]}" "${sock[*]}"
