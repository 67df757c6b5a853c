#!/usr/bin/env bash
# One TCP stream (iperf3, 4 s, median of 3 rounds) at MTU 1500 through the TAP and the
# user-mode stack with the continue policy, in both directions, next to the
# same stream through slirp4netns and over plain loopback. Everything runs in
# namespaces made here (only lo and the TAP or slirp's tap0), deleted on exit.
set -euo pipefail
bin=${BENCH_BIN:-build-bench/bench}
harness=$(dirname "$bin")/tests/peers/glue_harness/glue_harness
[ "$(id -u)" -eq 0 ] || { echo "stack_stream: skipped (needs root)"; exit 0; }
for t in iperf3 slirp4netns unshare nsenter; do
  command -v $t >/dev/null || { echo "stack_stream: skipped ($t missing)"; exit 0; }
done
[ -x "$harness" ] || { echo "stack_stream: skipped (no glue harness at $harness)"; exit 0; }

ns=fl-bench-$$
slirp_ns=fl-bslirp-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del $ns 2>/dev/null || true
  ip netns del $slirp_ns 2>/dev/null || true
}
trap cleanup EXIT

# One receiver rate in Gbit/s: $1 = namespace command prefix, $2 = server
# address, $3 = extra iperf3 flags.
rate1() { $1 iperf3 -c "$2" -p 5201 -t 4 -f g $3 | awk '/receiver/ {print $7}'; }
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# The stack: the PC side is the namespace's kernel on the TAP, the host side
# an iperf3 server on the namespace's loopback, reached through 10.127.128.129.
ip netns add $ns
ip -n $ns link set lo up
ip -n $ns tuntap add dev fltap0 mode tap
ip -n $ns link set fltap0 up
ip -n $ns addr add 10.127.128.130/27 dev fltap0
ip netns exec $ns "$harness" --iface fltap0 --policy cont >/dev/null 2>&1 & pids+=($!)
ip netns exec $ns iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 & pids+=($!)
sleep 1
# slirp4netns: an inner namespace whose traffic to 10.0.2.2 reaches the
# loopback of an outer namespace holding the iperf3 server.
ip netns add $slirp_ns
ip -n $slirp_ns link set lo up
ip netns exec $slirp_ns iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 & pids+=($!)
ip netns exec $slirp_ns unshare -n sleep 600 & inner=$!; pids+=($inner)
sleep 0.5
ip netns exec $slirp_ns slirp4netns --configure --mtu=1500 $inner tap0 >/dev/null 2>&1 & pids+=($!)
sleep 1
in_ns="ip netns exec $ns"
in_slirp="nsenter -t $inner -n"

# Three rounds, each measuring every figure once, so that whatever else the
# machine runs meanwhile weighs on both stacks alike; medians of the rounds.
fl_ups=() fl_downs=() sl_ups=() sl_downs=() lo_ups=()
for round in 1 2 3; do
  fl_ups+=("$(rate1 "$in_ns" 10.127.128.129 "")")
  sl_ups+=("$(rate1 "$in_slirp" 10.0.2.2 "")")
  fl_downs+=("$(rate1 "$in_ns" 10.127.128.129 "-R")")
  sl_downs+=("$(rate1 "$in_slirp" 10.0.2.2 "-R")")
  lo_ups+=("$(rate1 "$in_ns" 127.0.0.1 "")")
done
fl_up=$(median "${fl_ups[@]}")
fl_down=$(median "${fl_downs[@]}")
sl_up=$(median "${sl_ups[@]}")
sl_down=$(median "${sl_downs[@]}")
lo_up=$(median "${lo_ups[@]}")

echo "tcp stream pc->host, MTU 1500: fernlock $fl_up Gbit/s, slirp4netns $sl_up Gbit/s, ratio $(ratio $fl_up $sl_up)"
echo "tcp stream host->pc, MTU 1500: fernlock $fl_down Gbit/s, slirp4netns $sl_down Gbit/s, ratio $(ratio $fl_down $sl_down)"
echo "tcp stream pc->host against loopback: fernlock $fl_up Gbit/s, loopback $lo_up Gbit/s, ratio $(ratio $fl_up $lo_up)"
echo "tcp stream host->pc against loopback: fernlock $fl_down Gbit/s, loopback $lo_up Gbit/s, ratio $(ratio $fl_down $lo_up)"
