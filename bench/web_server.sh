#!/usr/bin/env bash
# The local web server next to lighttpd serving the same bytes, and a
# WebSocket message round trip next to a Python websockets echo server.
#
# lighttpd runs twice, as its users set it up: in its default single process,
# and with as many workers as the cores our server used in a first,
# unmeasured keep-alive wrk run (printed), so both sides may use the same
# CPU where we use more than one. Every load is measured against both, each
# line saying which (several workers contend for each accept, so for a load
# we serve on one core the single process is the fair peer). For each load
# (wrk, keep-alive and a new connection per request, which is wrk with
# "Connection: close") two lines a peer: requests per second, and requests
# per CPU-second of the server's processes (user + system time over the run;
# lighttpd's watcher and workers summed). Rounds alternate between the
# servers; each figure is the median of its rounds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=${BENCH_BIN:-build-bench/bench}/web_server
secs=$(bench_seconds 3)
rounds=$(bench_rounds)
conns=${FL_BENCH_CONNECTIONS:-64}
threads=${FL_BENCH_THREADS:-4}
for tool in wrk lighttpd curl; do
  command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || { echo "web_server: $tool missing" >&2; exit 1; }
done
# Debian's interpreter carries python3-websockets.
py=/usr/bin/python3
$py -c 'import websockets' 2>/dev/null || { echo "web_server: python3-websockets missing" >&2; exit 1; }

tmp=$(mktemp -d /tmp/flbweb.XXXXXX)
pids=()
groups=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# CPU seconds (user + system) of a process and its children processes.
cpu_of() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [ -r /proc/$p/stat ] || continue
    total=$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print t + ($12 + $13) / hz}' /proc/$p/stat)
  done
  echo "$total"
}

fl_port=$(bench_free_port)
"$bin" host "$fl_port" >"$tmp/host.out" 2>&1 &
fl_pid=$!
pids+=($fl_pid)
wait_port "$fl_port"

# One wrk run against URL, with the server's process $2: "req/s req-per-cpu-second".
measure() {
  local url=$1 pid=$2 c0 c1 out
  shift 2
  c0=$(cpu_of "$pid")
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" "$url")
  c1=$(cpu_of "$pid")
  awk -v c0="$c0" -v c1="$c1" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { r = $2 }
    END { cpu = c1 - c0; printf "%s %.0f\n", r, (cpu > 0 ? n / cpu : 0) }' <<<"$out"
}

# The cores our server uses under the keep-alive load decide lighttpd's workers.
# Rounded up, so lighttpd never gets fewer cores than we took.
c0=$(cpu_of "$fl_pid")
t0=$(date +%s.%N)
wrk -t"$threads" -c"$conns" -d3s "http://127.0.0.1:$fl_port/lib/jslib.js" >/dev/null
t1=$(date +%s.%N)
c1=$(cpu_of "$fl_pid")
workers=$(awk -v c="$c1" -v c0="$c0" -v t1="$t1" -v t0="$t0" \
  'BEGIN { x = (c - c0) / (t1 - t0); n = int(x); if (n < x) n++; print n < 1 ? 1 : n }')
echo "web_server: fernlock used $workers cores under wrk -t$threads -c$conns; lighttpd runs $workers workers"

# lighttpd gets the bytes our server sends, saved under the same names.
mkdir -p "$tmp/www/lib"
curl -sf --http1.0 -o "$tmp/www/lib/jslib.js" "http://127.0.0.1:$fl_port/lib/jslib.js"
curl -sf --http1.0 -o "$tmp/www/help.html" "http://127.0.0.1:$fl_port/help.html"
# $1: a name for its files, $2: its workers (0: the default single process);
# sets lt_port and lt_pid.
start_lighttpd() {
  lt_port=$(bench_free_port)
  {
    echo "server.document-root = \"$tmp/www\""
    echo 'server.bind = "127.0.0.1"'
    echo "server.port = $lt_port"
    echo "server.errorlog = \"$tmp/$1.err\""
    [ "$2" -eq 0 ] || echo "server.max-worker = $2"
    echo 'server.max-keep-alive-requests = 1000000'
    echo 'server.max-keep-alive-idle = 60'
    echo 'mimetype.assign = (".js" => "application/x-javascript", ".html" => "text/html; charset=utf-8")'
  } >"$tmp/$1.conf"
  # lighttpd's master ends its workers with kill(0, SIGTERM): in our process
  # group that would end this script and whoever ran it, so it gets a group
  # of its own and is ended as a group.
  setsid /usr/sbin/lighttpd -D -f "$tmp/$1.conf" &
  lt_pid=$!
  groups+=($lt_pid)
  wait_port "$lt_port"
}
start_lighttpd lighttpd-single 0
lt1_port=$lt_port lt1_pid=$lt_pid
start_lighttpd lighttpd-workers "$workers"
ltw_port=$lt_port ltw_pid=$lt_pid

ws_port=$(bench_free_port)
$py - "$ws_port" >"$tmp/echo.out" 2>&1 <<'PY' &
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), subprotocols=["text"]):
        await asyncio.Future()
asyncio.run(main())
PY
pids+=($!)
wait_port "$ws_port"

# name path [wrk args...]: the lines of one load, against each lighttpd.
load() {
  local name=$1 path=$2 ours_r="" ours_c="" one_r="" one_c="" many_r="" many_c="" o p
  local single="lighttpd (default, one process)" several="lighttpd ($workers workers)"
  shift 2
  for _ in $(seq "$rounds"); do
    read -r o p < <(measure "http://127.0.0.1:$fl_port$path" "$fl_pid" "$@")
    ours_r+="$o "; ours_c+="$p "
    read -r o p < <(measure "http://127.0.0.1:$lt1_port$path" "$lt1_pid" "$@")
    one_r+="$o "; one_c+="$p "
    read -r o p < <(measure "http://127.0.0.1:$ltw_port$path" "$ltw_pid" "$@")
    many_r+="$o "; many_c+="$p "
  done
  bench_figure "$name" "req/s" 0 "$single" "$ours_r" "$one_r"
  bench_figure "$name, per CPU-second of the server" "req/cpu-s" 0 "$single" "$ours_c" "$one_c"
  bench_figure "$name" "req/s" 0 "$several" "$ours_r" "$many_r"
  bench_figure "$name, per CPU-second of the server" "req/cpu-s" 0 "$several" "$ours_c" "$many_c"
}

load "static embedded file (wrk keep-alive, $conns connections)" /lib/jslib.js
load "static embedded file (wrk new connection per request, $conns at once)" /lib/jslib.js -H "Connection: close"
load "generated page help.html (wrk keep-alive, $conns connections)" /help.html

ours="" ; peer=""
for _ in $(seq "$rounds"); do
  ours+="$("$bin" ws-rtt "$fl_port" /fl "http://127.0.0.1:$fl_port" E 20000) "
  peer+="$("$bin" ws-rtt "$ws_port" / "http://127.0.0.1:$ws_port" F 20000) "
done
bench_figure "WebSocket message round trip (32 bytes)" us 1 "python-websockets" "$ours" "$peer"
