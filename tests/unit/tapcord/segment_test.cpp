// Cutting a read of a TAP with offloads into wire frames: the result must be
// the frames the kernel would have put on a wire, each behind its length.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tapcord/frame.h"
#include "tapcord/segment.h"
#include "tapcord/wire.h"
#include "tcp_frames.h"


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
        std::vector<bytes> want = wire_segments(65535, 0xFFFFF000, r.flags, payload, r.gso);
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
