#!/usr/bin/env bash
# FernlockTray with FernlockSvc in a namespace made here (deleted on exit):
#  - start-up on a machine without the adapter: from starting FernlockTray
#    until FernlockSvc has made its adapter and it is up, next to `ip`
#    commands making the same TAP, naming it and bringing it up;
#  - a route-list change until the kernel's table matches (bench/tray_routes.cpp),
#    next to `ip -batch`.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
programs=$(dirname "$bin")/programs
[ "$(id -u)" -eq 0 ] || { echo "tray_routes: skipped (needs root)"; exit 0; }
command -v ip >/dev/null || { echo "tray_routes: skipped (iproute2 missing)"; exit 0; }
for p in FernlockSvc FernlockTray; do
  [ -x "$programs/$p" ] || { echo "tray_routes: skipped (no $programs/$p)"; exit 0; }
done

ns=fl-btray-$$
home=$(mktemp -d)
svc=
cleanup() {
  [ -n "$svc" ] && kill "$svc" 2>/dev/null && wait "$svc" 2>/dev/null
  ip netns del $ns 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
ip netns add $ns
ip -n $ns link set lo up
export HOME="$home" XDG_CONFIG_HOME="$home/config" FL_REGISTRY_ROOT="$home/reg" FL_RUN_DIR="$home/run" \
  FL_TRAY_RUN_DIR="$home" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
ip netns exec $ns "$programs/FernlockSvc" -service >"$home/svc.log" 2>&1 &
svc=$!
for _ in $(seq 100); do [ -S "$FL_RUN_DIR/Fernlock" ] && break; sleep 0.05; done

now_ms() { date +%s%N | awk '{printf "%.3f", $1 / 1e6}'; }
adapter() { ip -n $ns -o link | awk -F': ' '/alias Fernlock Adapter/ {print $2; exit}'; }
# The adapter there and up (with no route list yet, nothing else to place).
settled() {
  local dev; dev=$(adapter)
  [ -n "$dev" ] && ip -n $ns -o link show "$dev" | grep -q '[<,]UP[,>]'
}
# A fresh machine: no adapter.
fresh() { local dev; dev=$(adapter); [ -z "$dev" ] || ip -n $ns link del "$dev"; }
tray_start_ms() {
  fresh
  local t0 t1 tray
  t0=$(now_ms)
  ip netns exec $ns "$programs/FernlockTray" >"$home/tray.log" 2>&1 &
  tray=$!
  for _ in $(seq 4000); do settled && break; sleep 0.002; done
  t1=$(now_ms)
  settled || { echo "tray_routes: the tray did not settle" >&2; cat "$home/tray.log" >&2; exit 1; }
  kill -TERM $tray; wait $tray || true
  echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}'
}
ip_start_ms() {
  fresh
  local t0 t1
  t0=$(now_ms)
  ip -n $ns tuntap add dev flbench mode tap
  ip -n $ns link set flbench alias "Fernlock Adapter"
  ip -n $ns link set flbench up
  settled
  t1=$(now_ms)
  echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}'
}

ours=() theirs=()
for _ in $(seq "$(bench_rounds)"); do
  ours+=("$(tray_start_ms)")
  theirs+=("$(ip_start_ms)")
done
bench_figure "start-up to adapter up and routes in place" ms 1 "ip commands" "${ours[*]}" "${theirs[*]}"
fresh
ip netns exec $ns "$bin/tray_routes"
