#!/usr/bin/env bash
# Serial pump throughput through ser2net at 115200 and 921600 baud, next to
# socat joining a pty to the same ser2net.
set -euo pipefail
"${BENCH_BIN:-build-release/bench}/serial_pump"
