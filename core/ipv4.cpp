#include "core/ipv4.h"

#include "core/helpers_internal.h"
#include "platform/net.h"

#include <bit>
#include <cstring>

using helpers_detail::to_net;
using helpers_detail::to_net16;

uint32_t ip_cksum_add(const void* data, size_t len, uint32_t sum) {
    auto* p = static_cast<const unsigned char*>(data);
    // Sum native-order 32-bit words into 64 bits and fold once: the one's
    // complement sum does not depend on byte order, so one swap at the end
    // gives the big-endian sum.
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        acc += w;
    }
    if (i + 2 <= len) {
        uint16_t w;
        memcpy(&w, p + i, 2);
        acc += w;
        i += 2;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    uint64_t be = to_net16(static_cast<uint16_t>(acc));
    if (i < len) be += uint64_t{p[i]} << 8;
    be += sum;
    while (be >> 16) be = (be & 0xffff) + (be >> 16);
    return static_cast<uint32_t>(be);
}

uint16_t ip_cksum_final(uint32_t sum) {
    uint64_t s = sum;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return to_net16(static_cast<uint16_t>(~s & 0xffff));
}

uint32_t ip_prefix_to_mask(int n) {
    if (n <= 0) return 0;
    if (n >= 32) return 0xffffffffu;
    return to_net(~uint32_t{0} << (32 - n));
}

int ip_mask_to_prefix(uint32_t mask) {
    uint32_t h = to_net(mask);
    int n = std::countl_one(h);
    return (n == 32 || (h << n) == 0) ? n : -1;
}

int ip_mask_text_to_prefix(const char* text) {
    uint32_t a;
    in_addr ia;
    if (!plat_inet_aton(text, &ia)) return -1;
    a = ia.s_addr;
    return ip_mask_to_prefix(a);
}

bool ip_is_unicast(uint32_t addr) {
    uint32_t h = to_net(addr);
    return h != 0 && h < 0xe0000000u;
}

bool ip_is_private(uint32_t addr) {
    uint32_t h = to_net(addr);
    return h == 0 || h >= 0xe0000000u || (h >> 24) == 10 || (h >> 20) == 0xac1 || (h >> 16) == 0xc0a8 ||
           (h >> 16) == 0xa9fe;
}
