// Ethernet frames of IPv4 and TCP built from their definitions, and the
// stream's framing read back, for the tests of cutting and gathering.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tapcord/wire.h"

namespace {
using bytes = std::vector<uint8_t>;

void put16(uint8_t* p, uint32_t v) { tapcord_put_be16(p, v); }
void put32(uint8_t* p, uint32_t v) { tapcord_put_be32(p, v); }
// RFC 1071 straight from its definition.
uint16_t checksum(const bytes& parts) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) sum += static_cast<uint32_t>(parts[i] << 8 | parts[i + 1]);
    if (parts.size() & 1) sum += static_cast<uint32_t>(parts.back() << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Both checksums of a frame of IPv4 (20 bytes) and TCP written anew.
void seal(bytes& f) {
    uint8_t* ip = f.data() + 14;
    size_t tcp_length = f.size() - 14 - 20;
    put16(ip + 10, 0);
    put16(ip + 10, checksum(bytes(ip, ip + 20)));
    put16(ip + 36, 0);
    bytes sum(ip + 12, ip + 20);
    sum.insert(sum.end(), {0, 6, static_cast<uint8_t>(tcp_length >> 8), static_cast<uint8_t>(tcp_length)});
    sum.insert(sum.end(), ip + 20, f.data() + f.size());
    put16(ip + 36, checksum(sum));
}

// An Ethernet frame of IPv4 (identification id) and TCP (sequence seq,
// flags) around payload, with both checksums right.
bytes tcp_frame(uint16_t id, uint32_t seq, uint8_t flags, const bytes& payload) {
    bytes f(14 + 20 + 20);
    f[12] = 0x08;
    for (int i = 0; i < 12; i++) f[i] = static_cast<uint8_t>(i + 1);
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint32_t>(40 + payload.size()));
    put16(ip + 4, id);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    put32(ip + 12, 0xC0000201);
    put32(ip + 16, 0xC0000202);
    uint8_t* th = ip + 20;
    put16(th, 40000);
    put16(th + 2, 5201);
    put32(th + 4, seq);
    put32(th + 8, 99);
    th[12] = 0x50;
    th[13] = flags;
    put16(th + 14, 5000);
    f.insert(f.end(), payload.begin(), payload.end());
    seal(f);
    return f;
}

// The frames a wire carries for a TCP segment cut at gso bytes of payload.
std::vector<bytes> wire_segments(uint16_t id, uint32_t seq, uint8_t flags, const bytes& payload, size_t gso) {
    std::vector<bytes> out;
    for (size_t off = 0, k = 0; off < payload.size(); off += gso, k++) {
        size_t len = std::min(gso, payload.size() - off);
        bool last = off + len == payload.size();
        uint8_t f = flags;
        if (!last) f &= static_cast<uint8_t>(~0x09);  // PSH and FIN on the last only
        if (k) f &= static_cast<uint8_t>(~0x80);       // CWR on the first only
        out.push_back(tcp_frame(static_cast<uint16_t>(id + k), seq + static_cast<uint32_t>(off), f,
                                bytes(payload.begin() + static_cast<long>(off),
                                      payload.begin() + static_cast<long>(off + len))));
    }
    return out;
}

std::vector<bytes> frames_in(const uint8_t* p, size_t n) {
    std::vector<bytes> out;
    for (size_t at = 0; at + 2 <= n;) {
        size_t len = static_cast<size_t>(p[at] << 8 | p[at + 1]);
        out.emplace_back(p + at + 2, p + at + 2 + len);
        at += 2 + len;
    }
    return out;
}
}  // namespace
