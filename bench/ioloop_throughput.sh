#!/usr/bin/env bash
# Bulk loopback TCP throughput of the event loop next to iperf3 (one stream,
# same machine, same duration).
set -euo pipefail
bin=${BENCH_BIN:-build-bench/bench}/ioloop_throughput
secs=${FL_BENCH_SECONDS:-5}
ours=$("$bin" "$secs")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
srv=$!
trap 'kill $srv 2>/dev/null || true' EXIT
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
# The probe above was the server's one connection only if it took it: restart to be sure.
wait $srv 2>/dev/null || true
iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
srv=$!
sleep 0.3
peer=$(iperf3 -c 127.0.0.1 -p "$port" -t "$secs" -O 1 -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
python3 - "$ours" "$peer" <<'PY'
import sys
ours, peer = float(sys.argv[1]), float(sys.argv[2])
print("loopback TCP bulk throughput: fernlock %.2f Gbit/s, iperf3 %.2f Gbit/s, ratio %.2f" % (ours / 1e9, peer / 1e9, ours / peer))
PY
