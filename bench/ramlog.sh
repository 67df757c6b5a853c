#!/usr/bin/env bash
# RAM log: time per stored and per folded line, on one and on eight threads.
set -euo pipefail
"${BENCH_BIN:-build-release/bench}/ramlog"
