#!/usr/bin/env bash
# Primitives next to OpenSSL and BearSSL: once on every side's best path, once
# on the portable paths (OpenSSL with AES-NI, SHA-NI, MULX and ADX masked).
set -euo pipefail
bin=${BENCH_BIN:-build-release/bench}/crypto_primitives
"$bin" hw
OPENSSL_ia32cap="~0x200000200000000:~0x20080100" "$bin" portable
