// What every benchmark program shares (bench/lib.sh is the same for the shell
// runners): a figure is measured in alternating rounds of ours and the
// peer's, so that the machine's changing load weighs on both alike, and is
// printed as one line
//   <figure>: fernlock <median> <unit>, <peer> <median> <unit>, ratio <r> (spread ...)
// where the ratio is the median of the rounds' own ratios and the spread is
// each side's (max - min) / median over the rounds. Every ratio reads the same
// way: above 1 is better for fernlock (ours / peer for rates, peer / ours for
// times, see lower_is_better).
//
// FL_BENCH_ROUNDS sets the number of rounds (default 7). FL_BENCH_QUICK=1
// runs one short round of everything, only to show that every benchmark
// still works (CI does this); its figures mean nothing.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using clk = std::chrono::steady_clock;

inline bool quick() {
    const char* q = getenv("FL_BENCH_QUICK");
    return q && *q && strcmp(q, "0") != 0;
}

inline int rounds() {
    if (quick()) return 1;
    const char* r = getenv("FL_BENCH_ROUNDS");
    int n = r ? atoi(r) : 0;
    return n > 0 ? n : 7;
}

// The length of one sample: `full` seconds, or a token time in quick mode.
inline double seconds(double full) { return quick() ? std::min(full, 0.02) : full; }

// A count of iterations: `full`, or `small` in quick mode.
inline long count(long full, long small) { return quick() ? small : full; }

// User plus system CPU time of the calling thread, in seconds.
inline double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Calls of `fn` per second over one sample of `secs` seconds.
inline double rate(const std::function<void()>& fn, double secs) {
    long n = 0;
    auto t0 = clk::now();
    double elapsed;
    do {
        for (int i = 0; i < 16; i++) fn();
        n += 16;
        elapsed = since(t0);
    } while (elapsed < secs);
    return double(n) / elapsed;
}

// Runs a program with its arguments and waits for it, with no shell between
// (a shell's own start would weigh on every sample of a peer): its exit
// code, or -1 when it could not be started or did not exit.
inline int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double spread(const std::vector<double>& v) {
    double m = median(v);
    if (v.empty() || m == 0) return 0;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (*hi - *lo) / m;
}

// Runs every sampler once per round, in turns, for `n` rounds; result[i] holds
// sampler i's samples.
inline std::vector<std::vector<double>> alternate(const std::vector<std::function<double()>>& samplers,
                                                  int n = rounds()) {
    std::vector<std::vector<double>> out(samplers.size());
    for (int r = 0; r < n; r++)
        for (size_t i = 0; i < samplers.size(); i++) out[i].push_back(samplers[i]());
    return out;
}

// Figures in units of time (a latency, a cost) are better when lower; the
// rest (rates) when higher. bench/lib.sh's bench_figure knows the same units.
inline bool lower_is_better(const std::string& unit) {
    return unit == "ns" || unit == "us" || unit == "ms" || unit == "s";
}

// One round's ratio, above 1 when fernlock did better; 0 when it cannot be had.
inline double advantage(double ours, double theirs, const std::string& unit) {
    if (lower_is_better(unit)) return ours != 0 ? theirs / ours : 0;
    return theirs != 0 ? ours / theirs : 0;
}

// One figure line from both sides' samples of the same rounds.
inline void figure(const std::string& name, const std::vector<double>& ours, const char* peer,
                   const std::vector<double>& theirs, const char* unit, int decimals = 2) {
    // A side that gave no sample in a round has no ratio: the line says
    // which side, and bench/run.sh fails a runner with no figure line at all.
    size_t bad_ours = 0, bad_theirs = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        if (!(ours[i] > 0)) bad_ours++;
        if (i >= theirs.size() || !(theirs[i] > 0)) bad_theirs++;
    }
    if (bad_ours || bad_theirs) {
        printf("%s: no figure (%s gave no sample in %zu of %zu rounds)\n", name.c_str(), bad_ours ? "fernlock" : peer,
               bad_ours ? bad_ours : bad_theirs, ours.size());
        fflush(stdout);
        return;
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); i++)
        if (double r = advantage(ours[i], theirs[i], unit); r != 0) ratios.push_back(r);
    printf("%s: fernlock %.*f %s, %s %.*f %s, ratio %.2f (spread fernlock %.0f%%, %s %.0f%%, %zu rounds)\n",
           name.c_str(), decimals, median(ours), unit, peer, decimals, median(theirs), unit, median(ratios),
           100 * spread(ours), peer, 100 * spread(theirs), ours.size());
    fflush(stdout);
}

}  // namespace bench
