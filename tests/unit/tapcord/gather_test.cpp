// Gathering the peer's frames into one write for a TAP with offloads: a run
// must be exactly what the kernel cuts back into the same frames, with the
// partial checksum it completes; anything else stays a frame of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tapcord/frame.h"
#include "tapcord/gather.h"
#include "tapcord/segment.h"
#include "tcp_frames.h"

namespace {
bytes pattern(size_t n) {
    bytes p(n);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

// Every frame offered in turn, each refused one closing the run and offered
// again: the runs' sizes in segments, a frame left alone counting as 0.
std::vector<size_t> runs_of(const std::vector<bytes>& frames) {
    auto g = std::make_unique<tapcord_gather>();
    std::vector<size_t> runs;
    for (const bytes& f : frames) {
        if (tapcord_gather_add(g.get(), f)) continue;
        size_t pieces = tapcord_gather_finish(g.get());
        if (pieces) runs.push_back(pieces == 1 ? 1 : pieces - 1);
        if (!tapcord_gather_add(g.get(), f)) runs.push_back(0);
    }
    size_t pieces = tapcord_gather_finish(g.get());
    if (pieces) runs.push_back(pieces == 1 ? 1 : pieces - 1);
    return runs;
}
}  // namespace

TEST(TapcordGather, ARunIsOneWriteThatTheKernelCutsBackIntoTheSameFrames) {
    struct row {
        size_t payload, gso;
        uint8_t flags;
    } rows[] = {{5000, 1448, 0x18}, {4344, 1448, 0x10}, {3001, 1000, 0x19}, {2, 1, 0x10}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.payload);
        const bytes payload = pattern(r.payload);
        std::vector<bytes> frames = wire_segments(65534, 0xFFFFF000, r.flags, payload, r.gso);
        auto g = std::make_unique<tapcord_gather>();
        for (const bytes& f : frames) ASSERT_TRUE(tapcord_gather_add(g.get(), f));
        size_t pieces = tapcord_gather_finish(g.get());
        ASSERT_EQ(pieces, frames.size() + 1);
        bytes write;
        for (size_t i = 0; i < pieces; i++) {
            auto p = static_cast<const uint8_t*>(g->pieces[i].data);
            write.insert(write.end(), p, p + g->pieces[i].len);
        }
        const plat_tap_meta& m = g->meta;
        EXPECT_EQ(m.gso_type, PLAT_TAP_GSO_TCPV4);
        EXPECT_EQ(m.gso_size, r.gso);
        EXPECT_EQ(m.hdr_len, 54);
        ASSERT_EQ(m.flags, PLAT_TAP_CSUM_PARTIAL);
        // Completed as the kernel completes it, the write is the whole
        // segment the sender's stack had before it was cut.
        bytes done = write;
        put16(done.data() + m.csum_start + m.csum_offset,
              checksum(bytes(done.begin() + m.csum_start, done.end())));
        EXPECT_EQ(done, tcp_frame(65534, 0xFFFFF000, r.flags, payload));
        std::vector<uint8_t> out(TAPCORD_BUFFER_SIZE);
        long n = tapcord_segment(m, write, out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(frames_in(out.data(), static_cast<size_t>(n)), frames);
    }
}

TEST(TapcordGather, FramesTheKernelWouldNotCutBackAloneStayAlone) {
    using edit = std::function<void(std::vector<bytes>&)>;
    auto resealed = [](size_t at, edit e) {
        return [at, e](std::vector<bytes>& f) {
            e(f);
            seal(f[at]);
        };
    };
    struct row {
        const char* what;
        edit change;  // to a run of four full segments
        std::vector<size_t> runs;
    } rows[] = {
        {"as sent", [](std::vector<bytes>&) {}, {4}},
        {"a TCP checksum wrong", [](std::vector<bytes>& f) { f[2][60] ^= 1; }, {2, 0, 1}},
        {"an IP checksum wrong", [](std::vector<bytes>& f) { f[1][24] ^= 1; }, {1, 0, 2}},
        {"a sequence gap", resealed(2, [](std::vector<bytes>& f) { f[2][14 + 27] ^= 1; }), {2, 1, 1}},
        {"an identification gap", resealed(1, [](std::vector<bytes>& f) { f[1][14 + 5] ^= 1; }), {1, 1, 2}},
        {"another window", resealed(3, [](std::vector<bytes>& f) { f[3][14 + 35] ^= 1; }), {3, 1}},
        {"another TTL", resealed(1, [](std::vector<bytes>& f) { f[1][14 + 8] = 1; }), {1, 1, 2}},
        {"another TOS", resealed(2, [](std::vector<bytes>& f) { f[2][14 + 1] = 3; }), {2, 1, 1}},
        {"another MAC", resealed(3, [](std::vector<bytes>& f) { f[3][0] ^= 1; }), {3, 1}},
        {"PSH in the middle", resealed(1, [](std::vector<bytes>& f) { f[1][14 + 33] |= 0x08; }), {2, 2}},
        {"URG", resealed(0, [](std::vector<bytes>& f) { f[0][14 + 33] |= 0x20; }), {0, 3}},
        {"a fragment", resealed(0, [](std::vector<bytes>& f) { f[0][14 + 6] |= 0x20; }), {0, 3}},
        {"a short one ends the run", [](std::vector<bytes>& f) { f[1] = tcp_frame(2, 1448, 0x10, pattern(100)); }, {2, 2}},
        {"padding", [](std::vector<bytes>& f) { f[3].push_back(0); }, {3, 0}},
        {"an ARP frame", [](std::vector<bytes>& f) { f[1] = bytes(60, 0x11); }, {1, 0, 2}},
        {"a bare ACK", [](std::vector<bytes>& f) { f[0] = tcp_frame(0, 0, 0x10, {}); }, {0, 3}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<bytes> frames = wire_segments(1, 0, 0x10, pattern(4 * 1448), 1448);
        r.change(frames);
        EXPECT_EQ(runs_of(frames), r.runs);
    }
}

TEST(TapcordGather, ARunEndsWithAShortSegmentPshOrTheLengthOfAnIpPacket) {
    // 45 segments of 1448 bytes are the most under 64 KiB of IP.
    EXPECT_EQ(runs_of(wire_segments(1, 0, 0x10, pattern(50 * 1448), 1448)), (std::vector<size_t>{45, 5}));
    std::vector<bytes> frames = wire_segments(1, 0, 0x18, pattern(3 * 1448 + 10), 1448);
    std::vector<bytes> more = wire_segments(5, 3 * 1448 + 10, 0x10, pattern(2 * 1448), 1448);
    frames.insert(frames.end(), more.begin(), more.end());
    EXPECT_EQ(runs_of(frames), (std::vector<size_t>{4, 2}));
    EXPECT_EQ(runs_of({tcp_frame(1, 0, 0x18, pattern(10))}), (std::vector<size_t>{0}));
}
