#!/usr/bin/env bash
# The service's local calls (route query round trip against a bare Unix-socket
# ping-pong, route changes per second against `ip -batch`, and one route
# change beside 20, 200 and 1,000 routes held in the user's table against
# `ip -batch` doing the same there), measured in alternating rounds inside a
# namespace made here and deleted on exit.
set -euo pipefail
bin=${BENCH_BIN:-build-bench/bench}
[ "$(id -u)" -eq 0 ] || { echo "svc_rpc: skipped (needs root)"; exit 0; }
command -v ip >/dev/null || { echo "svc_rpc: skipped (iproute2 missing)"; exit 0; }
ns=fl-bsvc-$$
trap 'ip netns del $ns 2>/dev/null || true' EXIT
ip netns add $ns
ip -n $ns link set lo up
ip netns exec $ns "$bin/svc_rpc"
