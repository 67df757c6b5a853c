// RAM log cost per line, next to the least a logged line must cost: one
// vsnprintf into a stack buffer and one malloc/free of the line's size.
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

void figure(const char* name, double ours, const char* peer, double theirs) {
    printf("%s: fernlock %.1f ns, %s %.1f ns, ratio %.2f\n", name, ours, peer, theirs, ours / theirs);
}

}  // namespace

int main() {
    static device_record rec{};
    ramlog_init(&rec, RAMLOG_DEFAULT_LIMIT);
    core_entry(&rec);
    const int n = 400000;
    const char* fmt = "relay %d: channel %d opened to 10.127.128.%d port %d";
    for (int threads : {1, 8}) {
        int per = n / threads;
        double fresh = ns_per_call(threads, per, [&](int t, int i) { log_debug(fmt, t, i, i & 255, 502); });
        double folded = ns_per_call(threads, per, [&](int, int) { log_debug(fmt, 1, 2, 3, 502); });
        double anchor = ns_per_call(threads, per, [&](int t, int i) { anchor_line(fmt, t, i, i & 255, 502); });
        char name[64];
        snprintf(name, sizeof name, "RAM log new line, %d thread%s", threads, threads > 1 ? "s" : "");
        figure(name, fresh, "vsnprintf+malloc", anchor);
        snprintf(name, sizeof name, "RAM log folded line, %d thread%s", threads, threads > 1 ? "s" : "");
        figure(name, folded, "vsnprintf+malloc", anchor);
    }
    return 0;
}
