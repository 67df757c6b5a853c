#!/usr/bin/env bash
# One TCP stream (iperf3, alternating rounds) between two namespaces A and B
# joined by a veth pair: through tapcord joining a TAP in each over TCP, next
# to the layer-2 link a user would set up over the same veth pair instead,
# the kernel's VXLAN (the figure), and next to the same stream straight over
# the veth pair. socat relaying a TAP in each over UDP (one datagram a frame)
# is printed too, against tapcord with the TAP's offloads and against
# tapcord without them (FL_TAP_OFFLOAD=0, a second pair of namespaces C and D,
# since the tool's port is fixed), as socat gets none. Everything runs in
# namespaces made here, deleted on exit.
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
c=fl-btcc-$$
d=fl-btcd-$$
run=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in $a $b $c $d; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT

# The client's TAP is known to tapcord by its GUID; the kernel name is "fl"
# and the GUID's first 13 hex digits. $1 $2: the namespaces, $3: tapcord's
# environment (FL_TAP_OFFLOAD=0 or nothing).
guid="{01234567-89AB-CDEF-0123-456789ABCDEF}"
l2_pair() {
  local x=$1 y=$2
  for n in $x $y; do ip netns add $n; ip -n $n link set lo up; done
  ip -n $x link add flva type veth peer name flvb netns $y
  ip -n $x addr add 198.51.100.1/24 dev flva && ip -n $x link set flva up
  ip -n $y addr add 198.51.100.2/24 dev flvb && ip -n $y link set flvb up
  ip -n $x tuntap add dev fl0123456789abc mode tap
  ip -n $y tuntap add dev fltap0 mode tap
  ip -n $x addr add 192.0.2.1/24 dev fl0123456789abc && ip -n $x link set fl0123456789abc up
  ip -n $y addr add 192.0.2.2/24 dev fltap0 && ip -n $y link set fltap0 up
  mkdir -p "$run/$x" "$run/$y"
  env FL_RUN_DIR="$run/$y" $3 ip netns exec $y "$tapcord" -s fltap0 >"$run/$y.log" 2>&1 & pids+=($!)
  for _ in $(seq 100); do ip netns exec $y ss -Htln | grep -q ':1200 ' && break; sleep 0.05; done
  env FL_RUN_DIR="$run/$x" $3 ip netns exec $x "$tapcord" -a 198.51.100.2 "$guid" >"$run/$x.log" 2>&1 & pids+=($!)
  ip netns exec $y iperf3 -s -p 5201 >/dev/null 2>&1 & pids+=($!)
}
l2_pair $a $b ""
l2_pair $c $d FL_TAP_OFFLOAD=0
# socat: a TAP in each of A and B, frames carried one per UDP datagram.
ip netns exec $b socat UDP-LISTEN:1300 TUN:192.0.3.2/24,tun-type=tap,tun-name=flsx0,iff-up >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do ip netns exec $b ss -Hlun | grep -q ':1300 ' && break; sleep 0.05; done
ip netns exec $a socat UDP:198.51.100.2:1300,sourceport=1300 TUN:192.0.3.1/24,tun-type=tap,tun-name=flsx0,iff-up \
  >/dev/null 2>&1 & pids+=($!)
# The kernel's VXLAN between A and B over the same veth pair.
ip -n $a link add flvx0 type vxlan id 42 local 198.51.100.1 remote 198.51.100.2 dstport 4789 dev flva
ip -n $b link add flvx0 type vxlan id 42 local 198.51.100.2 remote 198.51.100.1 dstport 4789 dev flvb
ip -n $a addr add 192.0.4.1/24 dev flvx0 && ip -n $a link set flvx0 up
ip -n $b addr add 192.0.4.2/24 dev flvx0 && ip -n $b link set flvx0 up
for peer in "$a 192.0.2.2" "$a 192.0.3.2" "$a 192.0.4.2" "$c 192.0.2.2"; do
  set -- $peer
  for _ in $(seq 100); do ip netns exec $1 ping -c 1 -W 1 $2 >/dev/null 2>&1 && break; sleep 0.1; done
done

secs=$(bench_seconds 3)
# $1: the namespace of the client, $2: the server's address.
rate() { ip netns exec $1 iperf3 -c "$2" -p 5201 -t "$secs" -f m | awk '/receiver/ {print $7}'; }
ours=() plain=() veth=() vxlan=() sock=()
for _ in $(seq "$(bench_rounds)"); do
  ours+=("$(rate $a 192.0.2.2)")
  vxlan+=("$(rate $a 192.0.4.2)")
  veth+=("$(rate $a 198.51.100.2)")
  sock+=("$(rate $a 192.0.3.2)")
  plain+=("$(rate $c 192.0.2.2)")
done
bench_figure "tcp stream through tapcord against the kernel's VXLAN over the same veth pair" Mbit/s 0 vxlan \
  "${ours[*]}" "${vxlan[*]}"
bench_figure "tcp stream through tapcord against a plain veth pair" Mbit/s 0 veth "${ours[*]}" "${veth[*]}"
bench_figure "tcp stream through tapcord (TAP offloads on) against socat relaying a TAP over UDP" Mbit/s 0 socat \
  "${ours[*]}" "${sock[*]}"
bench_figure "tcp stream through tapcord (TAP offloads off) against socat relaying a TAP over UDP" Mbit/s 0 socat \
  "${plain[*]}" "${sock[*]}"
