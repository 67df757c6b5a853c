#!/usr/bin/env bash
# One TCP stream (iperf3, 3 s per sample, alternating rounds) at MTU 1500 through the TAP and the
# user-mode stack with the continue policy, in both directions, next to the
# same stream through slirp4netns, through pasta (passt) at MTU 1500 and at
# its default MTU of 65520, and over plain loopback. Everything runs in
# namespaces made here (lo, the TAP, the peers' tap devices and a veth pair
# that gives pasta an interface to copy), deleted on exit.
# FL_BENCH_STACK_OFFLOAD=0 runs the stack without the TAP's offloads.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
harness=$(dirname "$bin")/tests/peers/glue_harness/glue_harness
[ "$(id -u)" -eq 0 ] || { echo "stack_stream: skipped (needs root)"; exit 0; }
for t in iperf3 slirp4netns unshare nsenter; do
  command -v $t >/dev/null || { echo "stack_stream: skipped ($t missing)"; exit 0; }
done
[ -x "$harness" ] || { echo "stack_stream: skipped (no glue harness at $harness)"; exit 0; }

ns=fl-bench-$$
slirp_ns=fl-bslirp-$$
pasta_host=fl-bpasta-$$
pasta_ns=(fl-bpasta1500-$$ fl-bpasta65520-$$)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "${pidfiles[@]}"; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null; rm -f "$f"; done
  sleep 0.3
  for n in $ns $slirp_ns $pasta_host "${pasta_ns[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
pidfiles=()
trap cleanup EXIT

# One receiver rate in Gbit/s: $1 = namespace command prefix, $2 = server
# address, $3 = extra iperf3 flags.
secs=$(bench_seconds 3)
rate1() { $1 iperf3 -c "$2" -p 5201 -t "$secs" -f g $3 | awk '/receiver/ {print $7}'; }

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

# pasta: a namespace per MTU whose traffic to 10.0.2.2 reaches the loopback
# of the namespace that runs pasta and the iperf3 server. pasta wants an
# interface with a default route to copy; a veth pair inside that namespace
# serves, and nothing leaves it.
have_pasta=
if command -v pasta >/dev/null; then
  ip netns add $pasta_host
  ip -n $pasta_host link set lo up
  ip -n $pasta_host link add v0 type veth peer name v1
  ip -n $pasta_host addr add 192.0.2.1/24 dev v0
  ip -n $pasta_host link set v0 up
  ip -n $pasta_host link set v1 up
  ip -n $pasta_host route add default via 192.0.2.254 dev v0
  ip netns exec $pasta_host iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 & pids+=($!)
  have_pasta=1
  for i in 0 1; do
    mtu=$([ $i = 0 ] && echo 1500 || echo 65520)
    pf=$(mktemp); pidfiles+=("$pf")
    ip netns add "${pasta_ns[$i]}"
    ip netns exec $pasta_host pasta --config-net -m "$mtu" -a 10.0.2.15 -n 24 -g 10.0.2.2 --runas 0 \
      --netns-only --netns "${pasta_ns[$i]}" -P "$pf" >/dev/null 2>&1 || have_pasta=
  done
  sleep 1
fi
in_pasta1500="ip netns exec ${pasta_ns[0]}"
in_pasta65520="ip netns exec ${pasta_ns[1]}"

# Rounds that each measure every figure once, so that whatever else the
# machine runs meanwhile weighs on both stacks alike; medians of the rounds.
fl_ups=() fl_downs=() sl_ups=() sl_downs=() lo_ups=()
pa_ups=() pa_downs=() pb_ups=() pb_downs=()
for _ in $(seq "$(bench_rounds)"); do
  fl_ups+=("$(rate1 "$in_ns" 10.127.128.129 "")")
  sl_ups+=("$(rate1 "$in_slirp" 10.0.2.2 "")")
  fl_downs+=("$(rate1 "$in_ns" 10.127.128.129 "-R")")
  sl_downs+=("$(rate1 "$in_slirp" 10.0.2.2 "-R")")
  lo_ups+=("$(rate1 "$in_ns" 127.0.0.1 "")")
  if [ -n "$have_pasta" ]; then
    pa_ups+=("$(rate1 "$in_pasta1500" 10.0.2.2 "")")
    pa_downs+=("$(rate1 "$in_pasta1500" 10.0.2.2 "-R")")
    pb_ups+=("$(rate1 "$in_pasta65520" 10.0.2.2 "")")
    pb_downs+=("$(rate1 "$in_pasta65520" 10.0.2.2 "-R")")
  fi
done
bench_figure "tcp stream pc->host, MTU 1500" Gbit/s 2 slirp4netns "${fl_ups[*]}" "${sl_ups[*]}"
bench_figure "tcp stream host->pc, MTU 1500" Gbit/s 2 slirp4netns "${fl_downs[*]}" "${sl_downs[*]}"
bench_figure "tcp stream pc->host against loopback" Gbit/s 2 loopback "${fl_ups[*]}" "${lo_ups[*]}"
bench_figure "tcp stream host->pc against loopback" Gbit/s 2 loopback "${fl_downs[*]}" "${lo_ups[*]}"
if [ -n "$have_pasta" ]; then
  bench_figure "tcp stream pc->host, MTU 1500, against pasta" Gbit/s 2 "pasta MTU 1500" "${fl_ups[*]}" "${pa_ups[*]}"
  bench_figure "tcp stream host->pc, MTU 1500, against pasta" Gbit/s 2 "pasta MTU 1500" "${fl_downs[*]}" "${pa_downs[*]}"
  bench_figure "tcp stream pc->host, MTU 1500, against pasta at its default MTU" Gbit/s 2 "pasta MTU 65520" "${fl_ups[*]}" "${pb_ups[*]}"
  bench_figure "tcp stream host->pc, MTU 1500, against pasta at its default MTU" Gbit/s 2 "pasta MTU 65520" "${fl_downs[*]}" "${pb_downs[*]}"
else
  echo "stack_stream: pasta figures skipped (pasta missing or not started)"
fi
