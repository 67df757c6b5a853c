// Cutting a read of a TAP with offloads into wire frames: the result must be
// the frames the kernel would have put on a wire, each behind its length.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tapcord/frame.h"
#include "tapcord/segment.h"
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
    ip = f.data() + 14;
    put16(ip + 10, checksum(bytes(ip, ip + 20)));
    bytes sum(ip + 12, ip + 20);
    sum.insert(sum.end(), {0, 6, static_cast<uint8_t>((20 + payload.size()) >> 8),
                           static_cast<uint8_t>(20 + payload.size())});
    sum.insert(sum.end(), ip + 20, f.data() + f.size());
    put16(ip + 36, checksum(sum));
    return f;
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

TEST(TapcordSegment, ABurstIsCutIntoTheSegmentsOfTheWire) {
    bytes payload(5000);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 13 + 5);
    struct row {
        uint16_t gso;
        uint8_t flags;
    } rows[] = {{1448, 0x18}, {1460, 0x10}, {1000, 0x19}, {1448, 0x98}, {4999, 0x10}, {5000, 0x18}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.gso);
        // The kernel's burst: the whole's headers, its checksum partial.
        bytes burst = tcp_frame(65535, 0xFFFFF000, r.flags, payload);
        put16(burst.data() + 14 + 36, 0x1234);
        plat_tap_meta meta{};
        meta.flags = PLAT_TAP_CSUM_PARTIAL;
        meta.gso_type = PLAT_TAP_GSO_TCPV4;
        meta.gso_size = r.gso;
        meta.hdr_len = 54;
        meta.csum_start = 34;
        meta.csum_offset = 16;
        std::vector<uint8_t> out(TAPCORD_BUFFER_SIZE);
        long n = tapcord_segment(meta, burst, out);
        ASSERT_GT(n, 0);
        std::vector<bytes> got = frames_in(out.data(), static_cast<size_t>(n));
        std::vector<bytes> want;
        for (size_t off = 0, k = 0; off < payload.size(); off += r.gso, k++) {
            size_t len = std::min<size_t>(r.gso, payload.size() - off);
            bool last = off + len == payload.size();
            uint8_t flags = r.flags;
            if (!last) flags &= static_cast<uint8_t>(~0x09);  // PSH and FIN on the last only
            if (k) flags &= static_cast<uint8_t>(~0x80);       // CWR on the first only
            want.push_back(tcp_frame(static_cast<uint16_t>(65535 + k), 0xFFFFF000 + static_cast<uint32_t>(off), flags,
                                     bytes(payload.begin() + static_cast<long>(off),
                                           payload.begin() + static_cast<long>(off + len))));
        }
        EXPECT_EQ(got, want);
    }
}

TEST(TapcordSegment, APartialChecksumIsCompletedAndOtherFramesPassAsTheyAre) {
    bytes whole = tcp_frame(7, 100, 0x18, bytes(333, 0x5A));
    bytes partial = whole;
    plat_tap_meta meta{};
    meta.flags = PLAT_TAP_CSUM_PARTIAL;
    meta.csum_start = 34;
    meta.csum_offset = 16;
    // As the kernel leaves it: the pseudo-header sum in the field.
    bytes pseudo(whole.data() + 26, whole.data() + 34);
    pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((20 + 333) >> 8), static_cast<uint8_t>(20 + 333)});
    put16(partial.data() + 14 + 36, static_cast<uint16_t>(~checksum(pseudo)));
    std::vector<uint8_t> out(TAPCORD_BUFFER_SIZE);
    long n = tapcord_segment(meta, partial, out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(frames_in(out.data(), static_cast<size_t>(n)), std::vector<bytes>{whole});
    // A frame without offload marks goes out untouched.
    bytes arp(60, 0x11);
    n = tapcord_segment(plat_tap_meta{}, arp, out);
    EXPECT_EQ(frames_in(out.data(), static_cast<size_t>(n)), std::vector<bytes>{arp});
}

TEST(TapcordSegment, WhatCannotBeCutOrDoesNotFitIsSaid) {
    bytes burst = tcp_frame(1, 1, 0x10, bytes(3000, 1));
    plat_tap_meta meta{};
    meta.gso_type = PLAT_TAP_GSO_TCPV4;
    meta.gso_size = 1448;
    std::vector<uint8_t> out(TAPCORD_BUFFER_SIZE);
    EXPECT_EQ(tapcord_segment(meta, burst, {out.data(), 1000}), 0);  // no room
    meta.gso_size = 0;
    EXPECT_EQ(tapcord_segment(meta, burst, out), -1);
    meta.gso_size = 1448;
    meta.gso_type = 4;  // UDP: not switched on
    EXPECT_EQ(tapcord_segment(meta, burst, out), -1);
    meta.gso_type = PLAT_TAP_GSO_TCPV4;
    EXPECT_EQ(tapcord_segment(meta, {burst.data(), 40}, out), -1);  // headers cut short
    bytes udp = burst;
    udp[14 + 9] = 17;
    EXPECT_EQ(tapcord_segment(meta, udp, out), -1);
    plat_tap_meta partial{};
    partial.flags = PLAT_TAP_CSUM_PARTIAL;
    partial.csum_start = static_cast<uint16_t>(burst.size());
    EXPECT_EQ(tapcord_segment(partial, burst, out), -1);  // checksum outside the frame
}
