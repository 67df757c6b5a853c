#!/usr/bin/env bash
# The local web server next to lighttpd serving the same bytes (wrk with
# keep-alive: an embedded static file and a generated page), and a WebSocket
# message round trip next to a Python websockets echo server. Rounds
# alternate between the two servers; each figure is the median of its rounds
# with the spread (slowest - fastest) / median.
set -euo pipefail
bin=${BENCH_BIN:-build-bench/bench}/web_server
secs=${FL_BENCH_SECONDS:-3}
rounds=${FL_BENCH_ROUNDS:-5}
conns=${FL_BENCH_CONNECTIONS:-64}
threads=${FL_BENCH_THREADS:-4}
for tool in wrk lighttpd curl; do
  command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || { echo "web_server: skipped ($tool missing)"; exit 0; }
done
# Debian's interpreter carries python3-websockets.
py=/usr/bin/python3
$py -c 'import websockets' 2>/dev/null || { echo "web_server: skipped (python3-websockets missing)"; exit 0; }

tmp=$(mktemp -d /tmp/flbweb.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

fl_port=$(free_port)
"$bin" host "$fl_port" >"$tmp/host.out" 2>&1 &
pids+=($!)
wait_port "$fl_port"

# lighttpd gets the bytes our server sends, saved under the same names.
mkdir -p "$tmp/www/lib"
curl -sf --http1.0 -o "$tmp/www/lib/jslib.js" "http://127.0.0.1:$fl_port/lib/jslib.js"
curl -sf --http1.0 -o "$tmp/www/help.html" "http://127.0.0.1:$fl_port/help.html"
lt_port=$(free_port)
cat >"$tmp/lighttpd.conf" <<EOF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $lt_port
server.errorlog = "$tmp/lighttpd.err"
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 60
mimetype.assign = (".js" => "application/x-javascript", ".html" => "text/html; charset=utf-8")
EOF
/usr/sbin/lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=($!)
wait_port "$lt_port"

ws_port=$(free_port)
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

rps() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

# figure unit ours-file peer peer-file: prints the line (ratio above 1 where
# fernlock does better: ours / peer, or peer / ours for a time in us).
report() {
  python3 - "$@" <<'PY'
import statistics, sys
figure, unit, ours_file, peer, peer_file = sys.argv[1:6]
def stats(path):
    v = [float(x) for x in open(path).read().split()]
    m = statistics.median(v)
    return m, (max(v) - min(v)) / m * 100
o, os_ = stats(ours_file)
p, ps = stats(peer_file)
ratio = p / o if unit == "us" else o / p
print("%s: fernlock %.0f %s, %s %.0f %s, ratio %.2f (spread %.0f%% / %.0f%%)" % (figure, o, unit, peer, p, unit, ratio, os_, ps)
      if unit != "us" else
      "%s: fernlock %.1f %s, %s %.1f %s, ratio %.2f (spread %.0f%% / %.0f%%)" % (figure, o, unit, peer, p, unit, ratio, os_, ps))
PY
}

for path in /lib/jslib.js /help.html; do
  : >"$tmp/ours" ; : >"$tmp/peer"
  for _ in $(seq "$rounds"); do
    rps "http://127.0.0.1:$fl_port$path" >>"$tmp/ours"
    rps "http://127.0.0.1:$lt_port$path" >>"$tmp/peer"
  done
  case $path in
    /lib/jslib.js) figure="static embedded file (wrk keep-alive, $conns connections)" ;;
    *) figure="generated page help.html (wrk keep-alive, $conns connections)" ;;
  esac
  report "$figure" "req/s" "$tmp/ours" lighttpd "$tmp/peer"
done

: >"$tmp/ours" ; : >"$tmp/peer"
for _ in $(seq "$rounds"); do
  "$bin" ws-rtt "$fl_port" /fl "http://127.0.0.1:$fl_port" E 20000 >>"$tmp/ours"
  "$bin" ws-rtt "$ws_port" / "http://127.0.0.1:$ws_port" F 20000 >>"$tmp/peer"
done
report "WebSocket message round trip (32 bytes)" us "$tmp/ours" "python-websockets" "$tmp/peer"
