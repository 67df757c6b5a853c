#!/usr/bin/env bash
# Message and reply between two threads (endpoint, event loop, filtered
# receive) next to a pipe ping-pong between two threads.
set -euo pipefail
"${BENCH_BIN:-build-release/bench}/ipc_roundtrip"
