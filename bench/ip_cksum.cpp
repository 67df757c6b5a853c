// Internet checksum speed on packet-sized and large buffers, next to memcpy of
// the same buffer (the memory-bound ceiling).
#include "bench/bench_util.h"
#include "core/helpers.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {
volatile uint32_t g_sink;
} // namespace

int main() {
    // One packet-sized buffer and one large buffer, each measured separately.
    for (size_t len : {size_t{1500}, size_t{65536}}) {
        std::vector<unsigned char> a(len), b(len);
        for (size_t i = 0; i < len; i++) a[i] = static_cast<unsigned char>(i * 31);
        const double gb = static_cast<double>(len) / 1e9;
        auto ours = [&] {
            // GB/s is calls per second times the length in GB. Adding each checksum into the
            // volatile sink keeps the work from being dropped.
            return gb * bench::rate([&] { g_sink = g_sink + ip_cksum_final(ip_cksum_add(a.data(), len, 0)); },
                                    bench::seconds(0.3));
        };
        auto peer = [&] {
            return gb * bench::rate([&] {
                memcpy(b.data(), a.data(), len);
                // Reading the last copied byte makes the copy's result used.
                g_sink = g_sink + b[len - 1];
            }, bench::seconds(0.3));
        };
        auto r = bench::alternate({ours, peer});
        bench::figure("internet checksum (" + std::to_string(len) + " B)", r[0], "memcpy", r[1], "GB/s");
    }
    return 0;
}
