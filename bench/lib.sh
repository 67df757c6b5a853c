# Sourced by the shell runners: the rounds, quick mode and figure line of
# bench/bench_util.h, for figures measured by separate programs.
#   bench_rounds            number of alternating rounds (FL_BENCH_ROUNDS, default 7; 1 when quick)
#   bench_seconds FULL      whole seconds per sample (tools such as iperf3 take no fractions): FULL, 1 when quick
#   bench_figure NAME UNIT DECIMALS PEER "OURS..." "THEIRS..."
#                           prints the figure line from both sides' samples of the same rounds
#   bench_free_port         a free TCP port on 127.0.0.1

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
      n = split(ours, o, " "); split(theirs, t, " ")
      if (n == 0) exit 1
      k = 0
      for (i = 1; i <= n; i++) if (t[i] != 0) r[++k] = o[i] / t[i]
      mo = median(o, n); mt = median(t, n)
      printf "%s: fernlock %.*f %s, %s %.*f %s, ratio %.2f (spread fernlock %.0f%%, %s %.0f%%, %d rounds)\n",
        name, dec, mo, unit, peer, dec, mt, unit, (k ? median(r, k) : 0),
        100 * spread(o, n), peer, 100 * spread(t, n), n
    }'
}
