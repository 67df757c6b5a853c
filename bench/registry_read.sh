#!/usr/bin/env bash
# One value read from an 80,000-value store hive next to grep -c over the same
# file, each a process of its own, in alternating rounds (medians).
set -euo pipefail
"${BENCH_BIN:-build-bench/bench}/registry_read"
