#!/usr/bin/env bash
# Runs one benchmark runner (bench/NAME.sh) and fails when it fails or prints
# no figure line ("<figure>: fernlock <value> <unit>, <peer> <value> <unit>,
# ratio <r>"). BENCH_BIN names the folder of the benchmark programs.
# Usage: bench/run.sh NAME
set -uo pipefail
name=$1
runner=$(dirname "$0")/$name.sh
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash "$runner" | tee "$out"
rc=${PIPESTATUS[0]}
figure='^[^:]+: fernlock [0-9.e+-]+ [^,]+, .+ [0-9.e+-]+ [^,]+, ratio [0-9.e+-]+'
if [ "$rc" -ne 0 ]; then
  echo "$name: failed (exit code $rc)" >&2
  exit 1
fi
if ! grep -Eq "$figure" "$out"; then
  echo "$name: printed no figure line" >&2
  exit 1
fi
