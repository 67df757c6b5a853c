// Internet checksum speed on packet-sized and large buffers, next to memcpy of
// the same buffer (the memory-bound ceiling).
#include "core/helpers.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
volatile uint32_t g_sink;

template <typename F>
double gbytes_per_s(size_t len, F body) {
    size_t rounds = (size_t{2} << 30) / len;
    for (size_t i = 0; i < rounds / 10; i++) body();
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rounds; i++) body();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(len) * static_cast<double>(rounds) / s / 1e9;
}
} // namespace

int main() {
    for (size_t len : {size_t{1500}, size_t{65536}}) {
        std::vector<unsigned char> a(len), b(len);
        for (size_t i = 0; i < len; i++) a[i] = static_cast<unsigned char>(i * 31);
        double ours = gbytes_per_s(len, [&] { g_sink = g_sink + ip_cksum_final(ip_cksum_add(a.data(), len, 0)); });
        double peer = gbytes_per_s(len, [&] {
            memcpy(b.data(), a.data(), len);
            g_sink = g_sink + b[len - 1];
        });
        printf("internet checksum (%zu B): fernlock %.2f GB/s, memcpy %.2f GB/s, ratio %.2f\n", len, ours, peer, ours / peer);
    }
    return 0;
}
