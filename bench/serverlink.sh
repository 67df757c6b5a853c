#!/usr/bin/env bash
# The server link against the Keystead test server: connect time to state 15
# next to OpenSSL's client's handshake against the same server, and the send
# throughput of one authorised link (PXP and TLS 1.2) next to OpenSSL's cipher
# alone; plus the link's share of its own protection speed.
set -euo pipefail
bin=${BENCH_BIN:-build-release/bench}/serverlink
"$bin" connect
"$bin" send
