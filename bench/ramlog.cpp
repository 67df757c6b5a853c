// RAM log cost per line, next to the least a logged line must cost: one
// vsnprintf into a stack buffer and one malloc/free of the line's size.
#include "bench/bench_util.h"
#include "core/device.h"
#include "core/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

volatile size_t g_sink;

// The anchor line formats into a 1024-byte stack buffer, allocates the line's size plus 48 bytes,
// copies the line in and frees it. Reading the first byte into the sink keeps the allocation and
// the copy from being dropped.
void anchor_line(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    void* p = malloc(static_cast<size_t>(n) + 48);
    memcpy(p, buf, static_cast<size_t>(n));
    g_sink = g_sink + static_cast<unsigned char*>(p)[0];
    free(p);
}

// Returns the wall time per call. Thread start and join are included in that time. Thread t makes
// calls body(t, 0) through body(t, per_thread - 1).
template <typename F>
double ns_per_call(int threads, int per_thread, F body) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) body(t, i);
        });
    for (auto& t : ts) t.join();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / (static_cast<double>(threads) * per_thread);
}

}  // namespace

int main() {
    static device_record rec{};
    // The log is set up once, before any round, and every sample writes into it.
    ramlog_init(&rec, RAMLOG_DEFAULT_LIMIT);
    core_entry(&rec);
    const int n = static_cast<int>(bench::count(400000, 8000));
    const char* fmt = "relay %d: channel %d opened to 10.127.128.%d port %d";
    for (int threads : {1, 8}) {
        // Each thread does its share, e.g. 400000 / 8 = 50000 calls in a full run.
        int per = n / threads;
        // Varied arguments make every logged line new. The fixed arguments 1, 2, 3 repeat the same
        // line, which the second figure calls folded. The third sampler is the anchor.
        auto r = bench::alternate({
            [&] { return ns_per_call(threads, per, [&](int t, int i) { log_debug(fmt, t, i, i & 255, 502); }); },
            [&] { return ns_per_call(threads, per, [&](int, int) { log_debug(fmt, 1, 2, 3, 502); }); },
            [&] { return ns_per_call(threads, per, [&](int t, int i) { anchor_line(fmt, t, i, i & 255, 502); }); },
        });
        std::string count = std::to_string(threads) + (threads > 1 ? " threads" : " thread");
        // Both of our figures are set against the anchor's samples r[2] from the same rounds.
        bench::figure("RAM log new line, " + count, r[0], "vsnprintf+malloc", r[2], "ns", 1);
        bench::figure("RAM log folded line, " + count, r[1], "vsnprintf+malloc", r[2], "ns", 1);
    }
    return 0;
}
