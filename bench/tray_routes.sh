#!/usr/bin/env bash
# FernlockTray with FernlockSvc in a namespace made here (deleted on exit):
#  - start-up on a machine without the adapter: from starting FernlockTray
#    until FernlockSvc has made its adapter, it is up and the virtual LAN's
#    route is in place (the adapter's address), next to one `ip -batch`
#    making the same TAP, naming it, bringing it up and giving it the
#    address, both timed to the later of the kernel's messages for the link
#    and the route (bench/tray_routes.cpp); the same `ip` commands as one
#    process each are printed too;
#  - a route-list change until the kernel's table matches (bench/tray_routes.cpp),
#    next to `ip -batch`: 200 routes at once, and one route at a time beside
#    20, 200 and 1,000 routes held.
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
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
ip netns exec $ns "$programs/FernlockSvc" -service >"$home/svc.log" 2>&1 &
svc=$!
for _ in $(seq 100); do [ -S "$FL_RUN_DIR/Fernlock" ] && break; sleep 0.05; done

adapter() { ip -n $ns -o link | awk -F': ' '/alias Fernlock Adapter/ {print $2; exit}'; }
# root's own routing table, where the service puts the routes of root's
# adapter (0x80000000 + uid): the `ip` side puts them there too.
table=$((0x80000000 + $(id -u)))
# A fresh machine: no adapter, nor what either side made for its address.
fresh() {
  local dev; dev=$(adapter); [ -z "$dev" ] || ip -n $ns link del "$dev"
  ip -n $ns rule del pref 31001 iif flbench lookup $table 2>/dev/null || true
  for a in 10.127.128.128 10.127.128.130 10.127.128.159; do
    ip -n $ns route del throw $a/32 table local 2>/dev/null || true
  done
}
# Both sides are timed alike (bench/tray_routes.cpp up-time): from starting
# the first command to the kernel's message that the adapter is up with its
# name, seen by a listener started before them.
tray_start_ms() {
  fresh
  # Emptied here: the background job's own redirection may come after the
  # first look below, which would then read the last round's line.
  : >"$home/up"
  ip netns exec $ns "$bin/tray_routes" up-time "Fernlock Adapter" "$lan" "$home/tray.log" "$programs/FernlockTray" \
    >"$home/up" &
  local watcher=$! tray=
  for _ in $(seq 1000); do [ -s "$home/up" ] && break; kill -0 $watcher 2>/dev/null || break; sleep 0.01; done
  if ! read -r ms tray <"$home/up"; then
    wait $watcher || true  # it gives up by itself and ends what it started
    echo "tray_routes: the tray did not settle" >&2
    cat "$home/tray.log" "$home/svc.log" >&2
    exit 1
  fi
  kill -TERM "$tray"; wait $watcher || true
  : >"$home/up"
  echo "$ms"
}
# The adapter the tray makes, by `ip`: $@ the commands (one process each, or
# one `ip -batch`), as tray_routes up-time takes them.
ip_start_ms() {
  fresh
  : >"$home/up"
  ip netns exec $ns "$bin/tray_routes" up-time "Fernlock Adapter" "$lan" "$home/ip.log" "$@" \
    >"$home/up" || { echo "tray_routes: the ip commands failed" >&2; cat "$home/ip.log" >&2; ip -n $ns -o link >&2; exit 1; }
  awk '{print $1}' "$home/up"
}
lan=10.127.128.128/27
# The same work as the service's: the adapter, its rule, the address kept out
# of the machine-wide local table (throws first), given without a prefix
# route, and its routes in the user's own table (the user's own two rules
# are in place from the tray's first round on, on both sides).
printf '%s\n' "tuntap add dev flbench mode tap" 'link set flbench alias "Fernlock Adapter"' "link set flbench up" \
  "rule add pref 31001 iif flbench lookup $table proto 70" \
  "route prepend throw 10.127.128.130/32 table local proto 70" \
  "route prepend throw 10.127.128.128/32 table local proto 70" \
  "route prepend throw 10.127.128.159/32 table local proto 70" \
  "addr add 10.127.128.130/27 brd 10.127.128.159 dev flbench noprefixroute" \
  "route add local 10.127.128.130 dev flbench table $table proto 70 src 10.127.128.130" \
  "route add 10.127.128.128/27 dev flbench table $table proto 70 src 10.127.128.130" \
  "route add broadcast 10.127.128.159 dev flbench table $table proto 70 src 10.127.128.130" >"$home/batch"

# The same commands as one process each, "--" between them.
each_cmd=()
while IFS= read -r line; do
  eval "words=($line)"  # the batch's own quoting
  each_cmd+=(ip "${words[@]}" --)
done <"$home/batch"
unset 'each_cmd[${#each_cmd[@]}-1]'
ours=() batch=() each=()
for _ in $(seq "$(bench_rounds)"); do
  ours+=("$(tray_start_ms)")
  batch+=("$(ip_start_ms ip -batch "$home/batch")")
  each+=("$(ip_start_ms "${each_cmd[@]}")")
done
bench_figure "start-up to adapter up and routes in place" ms 1 "ip -batch" "${ours[*]}" "${batch[*]}"
bench_figure "start-up to adapter up and routes in place" ms 1 "ip commands (a process each)" "${ours[*]}" "${each[*]}"
fresh
ip netns exec $ns "$bin/tray_routes"
