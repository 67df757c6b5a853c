#!/usr/bin/env bash
# Bulk loopback TCP throughput of the event loop next to iperf3 (one stream,
# same machine, same duration, each after a warm-up it leaves out), in
# alternating rounds.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}/ioloop_throughput
secs=$(bench_seconds 2)
port=$(bench_free_port)
iperf3 -s -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
srv=$!
trap 'kill $srv 2>/dev/null || true' EXIT
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
ours=() peer=()
for _ in $(seq "$(bench_rounds)"); do
  ours+=("$(awk '{print $1 / 1e9}' < <("$bin" "$secs"))")
  peer+=("$(iperf3 -c 127.0.0.1 -p "$port" -t "$secs" -O 1 -J |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9)')")
done
bench_figure "loopback TCP bulk throughput" Gbit/s 2 iperf3 "${ours[*]}" "${peer[*]}"
