#!/usr/bin/env bash
# RFC 1071 checksum speed next to memcpy of the same buffer.
set -euo pipefail
"${BENCH_BIN:-build-release/bench}/ip_cksum"
