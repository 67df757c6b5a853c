#!/usr/bin/env bash
# One TCP stream (iperf3, 3 s per sample, alternating rounds) through the TAP
# and the user-mode stack with the continue policy, in both directions, next
# to the same stream through slirp4netns, through pasta (passt) at MTU 1500
# and at its default MTU of 65520, and over plain loopback. Everything runs in
# namespaces made here (lo, the TAP, the peers' tap devices and a veth pair
# that gives pasta an interface to copy), deleted on exit.
#
# Each line compares equal frames: the stack without the TAP's offloads
# (1,500-byte frames both ways) next to slirp4netns and pasta at MTU 1500, and
# the stack with them (segments of up to 64 KiB from the PC, segments gathered
# into GSO frames towards it) next to pasta at MTU 65520. Every line also
# gives each side's moving seconds (half-second intervals in which bytes
# moved) and says when our side stalled (an interval without a byte); a
# peer that stalled gives "no figure" and why instead of a ratio.
# FL_BENCH_STACK_OFFLOAD=0 measures only the stack without offloads, 1 only
# the stack with them; unset, both.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
harness=$(dirname "$bin")/tests/peers/glue_harness/glue_harness
[ "$(id -u)" -eq 0 ] || { echo "stack_stream: skipped (needs root)"; exit 0; }
for t in iperf3 slirp4netns unshare nsenter; do
  command -v $t >/dev/null || { echo "stack_stream: skipped ($t missing)"; exit 0; }
done
[ -x "$harness" ] || { echo "stack_stream: skipped (no glue harness at $harness)"; exit 0; }
want_offload=${FL_BENCH_STACK_OFFLOAD:-}
with_offload=1 without_offload=1
[ "$want_offload" = 0 ] && with_offload=
[ "$want_offload" = 1 ] && without_offload=

ns_off=fl-bench-$$
ns_plain=fl-bplain-$$
slirp_ns=fl-bslirp-$$
pasta_host=fl-bpasta-$$
pasta_ns=(fl-bpasta1500-$$ fl-bpasta65520-$$)
pids=()
pidfiles=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "${pidfiles[@]}"; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null; rm -f "$f"; done
  sleep 0.3
  for n in $ns_off $ns_plain $slirp_ns $pasta_host "${pasta_ns[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT

# The stack: the PC side is the namespace's kernel on the TAP, the host side
# an iperf3 server on the namespace's loopback, reached through 10.127.128.129.
# $1 namespace, $2 the harness's FL_TAP_OFFLOAD.
stack_ns() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$1" tuntap add dev fltap0 mode tap
  ip -n "$1" link set fltap0 up
  ip -n "$1" addr add 10.127.128.130/27 dev fltap0
  ip netns exec "$1" env FL_TAP_OFFLOAD="$2" "$harness" --iface fltap0 --policy cont >/dev/null 2>&1 & pids+=($!)
  ip netns exec "$1" iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 & pids+=($!)
}
[ -n "$with_offload" ] && stack_ns $ns_off 1
[ -n "$without_offload" ] && stack_ns $ns_plain 0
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

# One sample into the arrays under key $1: $2 = namespace command prefix,
# $3 = server address, $4 = extra iperf3 flags. Keeps the receiver's rate in
# Gbit/s, the seconds in which bytes moved, and whether an interval moved none.
secs=$(bench_seconds 3)
declare -A rates moving stalls
sample() {
  local out
  out=$($2 iperf3 -c "$3" -p 5201 -t "$secs" -i 0.5 -f g $4 | awk '
    /receiver/ { rate = $7 }
    / sec / && !/sender|receiver/ { split($3, t, "-"); if ($5 + 0 > 0) moved += t[2] - t[1]; else idle = 1 }
    END { printf "%s %.1f %d\n", rate, moved, idle }')
  set -- "$1" $out
  rates[$1]="${rates[$1]:-} $2"
  moving[$1]=$(awk -v a="${moving[$1]:-0}" -v b="$3" 'BEGIN { print a + b }')
  stalls[$1]=$(( ${stalls[$1]:-0} + $4 ))
}
# "moving S of T s", with the samples in which the side stalled.
moved() {
  awk -v m="${moving[$1]}" -v t="$total" -v s="${stalls[$1]}" -v n="$rounds" \
    'BEGIN { printf "moving %.1f of %d s%s", m, t, (s ? sprintf(", stalled in %d of %d samples", s, n) : "") }'
}
# A figure line from two keys, with both sides' moving seconds. A peer that
# stalled gives no ratio: its median would be a figure of its stall, not of
# its speed.
figure() {
  local line
  if [ "${stalls[$4]}" -gt 0 ]; then
    bench_no_figure "$1" "$2 stalled, an interval without a byte, in ${stalls[$4]} of $rounds samples"
    return
  fi
  line=$(bench_figure "$1" Gbit/s 2 "$2" "${rates[$3]}" "${rates[$4]}")
  echo "$line; fernlock $(moved "$3"); $2 $(moved "$4")"
}

in_off="ip netns exec $ns_off"
in_plain="ip netns exec $ns_plain"
in_slirp="nsenter -t $inner -n"
in_pasta1500="ip netns exec ${pasta_ns[0]}"
in_pasta65520="ip netns exec ${pasta_ns[1]}"
# Rounds that each measure every figure once, so that whatever else the
# machine runs meanwhile weighs on every side alike; medians of the rounds.
rounds=$(bench_rounds)
total=$((rounds * secs))
for _ in $(seq "$rounds"); do
  if [ -n "$with_offload" ]; then
    sample off_up "$in_off" 10.127.128.129 ""
    sample off_down "$in_off" 10.127.128.129 "-R"
    sample lo_up "$in_off" 127.0.0.1 ""
  fi
  if [ -n "$without_offload" ]; then
    sample plain_up "$in_plain" 10.127.128.129 ""
    sample plain_down "$in_plain" 10.127.128.129 "-R"
  fi
  sample slirp_up "$in_slirp" 10.0.2.2 ""
  sample slirp_down "$in_slirp" 10.0.2.2 "-R"
  if [ -n "$have_pasta" ]; then
    sample p1500_up "$in_pasta1500" 10.0.2.2 ""
    sample p1500_down "$in_pasta1500" 10.0.2.2 "-R"
    sample p65520_up "$in_pasta65520" 10.0.2.2 ""
    sample p65520_down "$in_pasta65520" 10.0.2.2 "-R"
  fi
done
if [ -n "$without_offload" ]; then
  figure "tcp stream pc->host, 1500-byte frames, stack without offloads" slirp4netns plain_up slirp_up
  figure "tcp stream host->pc, 1500-byte frames, stack without offloads" slirp4netns plain_down slirp_down
  if [ -n "$have_pasta" ]; then
    figure "tcp stream pc->host, 1500-byte frames, stack without offloads" "pasta MTU 1500" plain_up p1500_up
    figure "tcp stream host->pc, 1500-byte frames, stack without offloads" "pasta MTU 1500" plain_down p1500_down
  fi
fi
if [ -n "$with_offload" ]; then
  if [ -n "$have_pasta" ]; then
    figure "tcp stream pc->host, frames up to 64 KiB, stack with offloads" "pasta MTU 65520" off_up p65520_up
    figure "tcp stream host->pc, frames up to 64 KiB, stack with offloads" "pasta MTU 65520" off_down p65520_down
  fi
  figure "tcp stream pc->host, stack with offloads, against loopback" loopback off_up lo_up
  figure "tcp stream host->pc, stack with offloads, against loopback" loopback off_down lo_up
fi
[ -n "$have_pasta" ] || echo "stack_stream: pasta figures skipped (pasta missing or not started)"
