#!/usr/bin/env bash
# A device's web page fetched by wrk through the browser-access proxy (local
# port -> channel in the TLS link -> keystead-sim -> a web server on loopback:
# lighttpd, else busybox httpd), next to the same hops through socat: a local
# socat that carries each connection in TLS with the link's suite
# (AES128-SHA, TLS 1.2) to a second socat that ends the TLS and forwards to the
# same web server. The socat pair is set up as a user tuning it for
# throughput does (64 KiB pieces, -b 65536, and encrypt-then-MAC off on both
# ends, so that libssl seals with its stitched AES-CBC+HMAC-SHA1): that is the
# figure; socat as it comes (8 KiB pieces, encrypt-then-MAC) is printed too. A
# plain socat TCP forward (no TLS, one hop fewer) is printed too, saying so.
# Alternating rounds.
# Figures: requests a second for a small page, and MB/s for a 1 MiB file.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=${BENCH_BIN:-build-release/bench}
top=$(dirname "$bin")
here=$(cd "$(dirname "$0")" && pwd)
core=$top/programs/fernlock-core
sim=$top/tests/peers/keystead/keystead-sim
flparams=$top/tests/peers/portal/flparams
pki=${FL_KEYSTEAD_ROOTS_DIR:-$top/pki}
for t in wrk socat openssl python3; do
  command -v $t >/dev/null || { echo "access_proxy: skipped ($t missing)"; exit 0; }
done
for f in "$core" "$sim" "$flparams" "$pki/caB.key"; do
  [ -e "$f" ] || { echo "access_proxy: skipped (no $f)"; exit 0; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The device: a web server with a small page and a 1 MiB file.
mkdir -p "$tmp/site" "$tmp/home"
head -c 2000 /dev/urandom | base64 -w 100 | sed '1i <!DOCTYPE html><html><body><pre>' > "$tmp/site/index.html"
echo '</pre></body></html>' >> "$tmp/site/index.html"
head -c 1048576 /dev/urandom > "$tmp/site/file.bin"
device_port=$(bench_free_port)
cat > "$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/site"
server.bind = "127.0.0.1"
server.port = $device_port
server.errorlog = "$tmp/lighttpd.err"
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
CONF
if command -v lighttpd >/dev/null; then
  lighttpd -D -f "$tmp/lighttpd.conf" & pids+=($!)
else
  busybox httpd -f -p 127.0.0.1:$device_port -h "$tmp/site" & pids+=($!)
fi

# The server and the client, logged in through the portal's browser session.
openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/leaf.key" -subj /CN=ks1.test -out "$tmp/leaf.csr" 2>/dev/null
openssl x509 -req -in "$tmp/leaf.csr" -CA "$pki/caB.pem" -CAkey "$pki/caB.key" -set_serial 300003 -sha256 \
  -days 2 -out "$tmp/leaf.pem" 2>/dev/null
"$sim" --cert "$tmp/leaf.pem" --key "$tmp/leaf.key" --port1 0 --port2 off --port3 off --quiet --no-message-log \
  --reply-flags 0x0c --after-login added > "$tmp/sim.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q "method 1 port" "$tmp/sim.out" && break; sleep 0.1; done
server=127.0.0.1:$(awk '/method 1 port/ {print $4}' "$tmp/sim.out")
web_port=$(bench_free_port)
echo yes > "$tmp/answers"
# The user has accepted the portal whose page the sessions below stand for.
PYTHONPATH="$here/../tests/integration/webconsole" python3 -c 'import sys; from webtest import seed_portal; seed_portal(sys.argv[1])' "$tmp"
env -i PATH="$PATH" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" FL_REGISTRY_ROOT="$tmp/reg" \
  FL_WEB_PORT=$web_port FL_POPUP_ANSWERS="$tmp/answers" FL_POPUP_RECORD="$tmp/asked" LANG=C \
  "$core" -C "$tmp" -S "$tmp" > "$tmp/core.log" 2>&1 & pids+=($!)
local_port=$(PYTHONPATH="$here/../tests/integration/webconsole" python3 - "$web_port" "$server" "$flparams" \
  "$device_port" <<'PY'
import subprocess, sys, time
from webtest import WsClient
web, server, flparams, device = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
for _ in range(100):
    try:
        ws = WsClient(web)
        break
    except OSError:
        time.sleep(0.1)
ws.expect_text("V1;")
ws.text("V1;portal.1.18300;%s;1a2b" % server)
params = subprocess.run([flparams, "--server", server, "--account", "1a2b", "--account-name", "bench@example.com",
                         "--domain", "token-1", "--name", "Bench"], capture_output=True, text=True, check=True)
ws.text("C1;" + params.stdout.strip())
ws.expect_text("SY0")
for _ in range(100):
    ws.text("G1;127.0.0.1;" + device)
    answer = ws.expect_text("G")
    if answer.startswith("G0;"):
        print(answer.split(";")[-1])
        break
    time.sleep(0.1)
PY
)
[ -n "$local_port" ] || { echo "access_proxy: no local port"; tail -20 "$tmp/core.log"; exit 1; }
forward_port=$(bench_free_port)
socat TCP4-LISTEN:$forward_port,bind=127.0.0.1,fork,reuseaddr TCP4:127.0.0.1:$device_port 2>/dev/null & pids+=($!)
# The same hops through socat: local port -> TLS -> forwarder -> web server.
suite="AES128-SHA:@SECLEVEL=0"
tls_port=$(bench_free_port)
tunnel_port=$(bench_free_port)
# $1: the port a client connects to, then socat's own options for both ends.
socat_tunnel() {
  local entry=$1 tls
  shift
  tls=$(bench_free_port)
  socat "$@" OPENSSL-LISTEN:$tls,bind=127.0.0.1,fork,reuseaddr,cert="$tmp/leaf.pem",key="$tmp/leaf.key",verify=0,cipher="$suite",openssl-max-proto-version=TLS1.2 \
    TCP4:127.0.0.1:$device_port 2>/dev/null & pids+=($!)
  socat "$@" TCP4-LISTEN:$entry,bind=127.0.0.1,fork,reuseaddr \
    OPENSSL:127.0.0.1:$tls,verify=0,cipher="$suite",openssl-max-proto-version=TLS1.2 2>/dev/null & pids+=($!)
}
socat_tunnel "$tunnel_port"
tuned_port=$(bench_free_port)
bench_no_etm_conf "$tmp/no-etm.cnf"
OPENSSL_CONF="$tmp/no-etm.cnf" socat_tunnel "$tuned_port" -b 65536
for port in "$tunnel_port" "$tuned_port" "$forward_port"; do
  for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.05; done
done

# Both paths must deliver the same bytes before anything is measured.
for port in "$local_port" "$tunnel_port" "$tuned_port"; do
  for f in index.html file.bin; do
    cmp -s <(curl -s "http://127.0.0.1:$port/$f") "$tmp/site/$f" || { echo "access_proxy: $f differs on $port"; exit 1; }
  done
done

secs=$(bench_seconds 3)
# Requests a second of wrk: $1 port, $2 path.
rate() { wrk -t 2 -c 10 -d "${secs}s" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec:/ {print $2}'; }
mbps() { awk -v r="$1" 'BEGIN {printf "%.1f", r * 1048576 / 1e6}'; }
fl_page=() so_page=() fl_file=() so_file=() tl_page=() tl_file=() tu_page=() tu_file=()
for _ in $(seq "$(bench_rounds)"); do
  fl_page+=("$(rate "$local_port" /index.html)")
  tu_page+=("$(rate "$tuned_port" /index.html)")
  tl_page+=("$(rate "$tunnel_port" /index.html)")
  so_page+=("$(rate "$forward_port" /index.html)")
  fl_file+=("$(mbps "$(rate "$local_port" /file.bin)")")
  tu_file+=("$(mbps "$(rate "$tuned_port" /file.bin)")")
  tl_file+=("$(mbps "$(rate "$tunnel_port" /file.bin)")")
  so_file+=("$(mbps "$(rate "$forward_port" /file.bin)")")
done
tuned="socat TLS tunnel (-b 65536, no encrypt-then-MAC)"
plain="socat TLS tunnel as it comes (8 KiB pieces, encrypt-then-MAC)"
bench_figure "device page (2.7 KB) through a local port, 10 connections, same hops" req/s 0 "$tuned" \
  "${fl_page[*]}" "${tu_page[*]}"
bench_figure "device file (1 MiB) through a local port, 10 connections, same hops" MB/s 1 "$tuned" \
  "${fl_file[*]}" "${tu_file[*]}"
bench_figure "device page (2.7 KB) through a local port, 10 connections, same hops" req/s 0 "$plain" \
  "${fl_page[*]}" "${tl_page[*]}"
bench_figure "device file (1 MiB) through a local port, 10 connections, same hops" MB/s 1 "$plain" \
  "${fl_file[*]}" "${tl_file[*]}"
bench_figure "device page (2.7 KB) through a local port, against a plain forward (no TLS, one hop fewer)" req/s 0 \
  "socat TCP forward" "${fl_page[*]}" "${so_page[*]}"
bench_figure "device file (1 MiB) through a local port, against a plain forward (no TLS, one hop fewer)" MB/s 1 \
  "socat TCP forward" "${fl_file[*]}" "${so_file[*]}"
