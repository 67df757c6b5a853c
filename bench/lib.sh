# Sourced by the shell runners: the rounds, quick mode and figure line of
# bench/bench_util.h, for figures measured by separate programs.
#   bench_rounds            number of alternating rounds (FL_BENCH_ROUNDS, default 7; 1 when quick)
#   bench_seconds FULL      whole seconds per sample (tools such as iperf3 take no fractions): FULL, 1 when quick
#   bench_figure NAME UNIT DECIMALS PEER "OURS..." "THEIRS..."
#                           prints the figure line from both sides' samples of the same rounds;
#                           the ratio is above 1 where fernlock does better (ours / peer, or
#                           peer / ours for a UNIT of time: ns, us, ms, s), as in bench/bench_util.h
#                           a side with a missing or zero sample gives no ratio: "<figure>: no figure
#                           (<side> gave no sample in K of N rounds)" (bench/run.sh fails a runner
#                           that prints no figure line at all)
#   bench_no_figure NAME WHY  the line for a figure that cannot be had, and why
#   bench_no_etm_conf FILE  writes an OpenSSL configuration turning encrypt-then-MAC off, for
#                           OPENSSL_CONF of a TLS peer set up for throughput
#   bench_free_port         a free TCP port on 127.0.0.1
#   bench_wait_for FILE PATTERN SECONDS
#   bench_relay_ns NS DIR [tunnel]
#                           the relay path of bench/relay_stream.sh in a namespace of its own
#   bench_cpu_shares SECONDS PID...
#                           each thread's CPU over the next SECONDS, as a share of one core, with
#                           the share of the time it waited for a core (a busy machine)
#   bench_relay_cpu NS DIR HOST_PID TITLE
#                           one more device->PC stream on a path of bench_relay_ns and its CPU
#                           by stage (every thread of the device, the site, the relay host, the PC)

bench_quick() { [ -n "${FL_BENCH_QUICK:-}" ] && [ "${FL_BENCH_QUICK}" != 0 ]; }

bench_rounds() {
  if bench_quick; then echo 1; else echo "${FL_BENCH_ROUNDS:-7}"; fi
}

bench_seconds() {
  if bench_quick; then echo 1; else echo "$1"; fi
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_figure() {
  awk -v name="$1" -v unit="$2" -v dec="$3" -v peer="$4" -v ours="$5" -v theirs="$6" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function spread(a, n,   i, lo, hi, m) {
      lo = hi = a[1]
      for (i = 2; i <= n; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
      m = median(a, n)
      return m ? (hi - lo) / m : 0
    }
    BEGIN {
      n = split(ours, o, " "); m = split(theirs, t, " ")
      if (n == 0) exit 1
      bad_o = bad_t = 0
      for (i = 1; i <= n; i++) { if (!(o[i] + 0 > 0)) bad_o++; if (i > m || !(t[i] + 0 > 0)) bad_t++ }
      if (bad_o || bad_t) {
        printf "%s: no figure (%s gave no sample in %d of %d rounds)\n", name,
          bad_o ? "fernlock" : peer, bad_o ? bad_o : bad_t, n
        exit 0
      }
      k = 0
      lower = unit == "ns" || unit == "us" || unit == "ms" || unit == "s"
      for (i = 1; i <= n; i++)
        if (lower && o[i] != 0) r[++k] = t[i] / o[i]
        else if (!lower && t[i] != 0) r[++k] = o[i] / t[i]
      mo = median(o, n); mt = median(t, n)
      printf "%s: fernlock %.*f %s, %s %.*f %s, ratio %.2f (spread fernlock %.0f%%, %s %.0f%%, %d rounds)\n",
        name, dec, mo, unit, peer, dec, mt, unit, (k ? median(r, k) : 0),
        100 * spread(o, n), peer, 100 * spread(t, n), n
    }'
}

bench_no_figure() { echo "$1: no figure ($2)"; }

# encrypt-then-MAC (RFC 7366) keeps libssl off its stitched AES-CBC+HMAC-SHA1
# cipher; a user tuning socat's TLS for throughput turns it off on both ends.
bench_no_etm_conf() {
  cat >"$1" <<'CONF'
openssl_conf = fl_bench
[fl_bench]
ssl_conf = fl_bench_ssl
[fl_bench_ssl]
system_default = fl_bench_tls
[fl_bench_tls]
Options = -EncryptThenMac
CONF
}

# Waits for a line in a file: $1 file, $2 pattern, $3 seconds.
bench_wait_for() {
  for _ in $(seq $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# The relay path of bench/relay_stream.sh in a new namespace $1 (lo and the
# TAP fltap0), files under $2: the test site ($bin/relay_stream, with "tunnel"
# as $3 offering a data tunnel, and the host then logging on its console
# down to the tunnel's info lines), an iperf3 server on 127.0.0.1:5201 as the
# device, and the relay host ($host) up and relaying. Adds what it starts to
# pids; sets site_cert, site_key and host_pid.
bench_relay_ns() {
  local in="ip netns exec $1" port
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$1" tuntap add dev fltap0 mode tap
  ip -n "$1" link set fltap0 up
  ip -n "$1" addr add 10.127.128.130/27 dev fltap0
  mkdir -p "$2/state" "$2/pki"
  $in "$bin/relay_stream" site "$2/pki" ${3:-} </dev/null >"$2/site.out" 2>&1 & pids+=($!)
  bench_wait_for "$2/site.out" '^port ' 30
  port=$(awk '/^port / {print $2}' "$2/site.out")
  site_cert=$(awk '/^cert / {print $2}' "$2/site.out")
  site_key=$(awk '/^key / {print $2}' "$2/site.out")
  $in iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 & pids+=($!)
  $in env FL_REGISTRY_ROOT="$2/registry" "$host" -C "$2/state" -S "$2/state" --server "127.0.0.1:$port" \
    --domain token-1 --name Bench --tap fltap0 --device 4711 ${3:+-D103} >"$2/host.out" 2>&1 & pids+=($!)
  host_pid=$!
  bench_wait_for "$2/host.out" 'activation report 0' 60
  bench_wait_for "$2/site.out" '^cipher ' 10
}

# Each thread of the processes $2... that used at least 2 % of a core over the
# next $1 seconds: "<process>/<thread> <tid>: <cpu> % of a core, <wait> %
# waiting for one" (from /proc/.../schedstat: time run, time runnable).
bench_cpu_shares() {
  local secs=$1 t0 t1
  shift
  sample() {
    local p t
    for p in "$@"; do
      for t in /proc/"$p"/task/*; do
        [ -r "$t/schedstat" ] || continue
        echo "$(cat /proc/"$p"/comm 2>/dev/null)/$(cat "$t/comm" 2>/dev/null) ${t##*/} $(cat "$t/schedstat" 2>/dev/null)"
      done
    done
  }
  local before
  before=$(mktemp)
  t0=$(date +%s%N)
  sample "$@" >"$before"
  sleep "$secs"
  t1=$(date +%s%N)
  sample "$@" | awk -v ns=$((t1 - t0)) '
    NR == FNR { run[$2] = $3; wait[$2] = $4; next }
    { c = ($3 - run[$2]) / ns * 100; w = ($4 - wait[$2]) / ns * 100
      if (c >= 2) printf "  %s %s: %.0f %% of a core, %.0f %% waiting for one\n", $1, $2, c, w }' "$before" -
  rm -f "$before"
}

# The threads: the device (iperf3 server), the site (site-session reads the
# client's records, site-channel reads the device and seals its data in
# bursts), the relay host (core-relay opens the records and runs the relay
# driver, stack-tap runs the stack on the TAP) and the PC (iperf3 client),
# sampled once the stream runs. "waiting for one" is time a thread was
# ready but had no core: other load on the machine.
bench_relay_cpu() {
  local ns=$1 dir=$2 host=$3 title=$4 secs site dev pc shares
  secs=$(bench_seconds 3)
  [ "$secs" -ge 2 ] || secs=2
  site=$(pgrep -n -f "relay_stream site $dir/pki")
  dev=$(pgrep -n -f "iperf3 -s -B 127.0.0.1 -p 5201" --ns "$site" --nslist net)
  ip netns exec "$ns" iperf3 -c 10.127.128.140 -p 5201 -t $((secs + 1)) -f g -R >"$dir/cpu.out" &
  pc=$!
  sleep 1  # past the stream's start through the relay
  shares=$(bench_cpu_shares $((secs - 1)) "$dev" "$site" "$host" "$pc")
  wait "$pc"
  echo "$title, CPU by stage at $(awk '/receiver/ {print $7}' "$dir/cpu.out") Gbit/s:"
  echo "$shares"
}
