#!/usr/bin/env bash
# One event-loop pass with one busy stream among 10, 100 and 1000 idle ones,
# next to a bare poll() loop over the same sockets (alternating rounds).
set -euo pipefail
"${BENCH_BIN:-build-bench/bench}/ioloop_idle"
