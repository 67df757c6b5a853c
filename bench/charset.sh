#!/usr/bin/env bash
# Character-set conversion throughput (UTF-8 to UTF-16LE) against glibc iconv.
set -euo pipefail
"${BENCH_BIN:-build-release/bench}/charset"
