// Gathering segments into GSO frames: the frame handed to the TAP must be cut
// by the kernel into exactly the segments gathered. The cutting here follows
// the kernel's TCPv4 segmentation as documented: every segment gets the
// head's headers with its own total length, an IP identification one up
// from the one before, the sequence number of its first byte, PSH and FIN
// only on the last one, and both checksums computed in full.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "relay/stack/stack_impl.h"

namespace {
using bytes = std::vector<uint8_t>;
constexpr size_t HEAD = 14 + 20 + 20;

uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void put16(uint8_t* p, uint32_t v) { wr16(p, static_cast<uint16_t>(v)); }
void put32(uint8_t* p, uint32_t v) { wr32(p, v); }
uint16_t get16(const uint8_t* p) { return rd16(p); }
uint32_t get32(const uint8_t* p) { return rd32(p); }

// Both checksums of a frame's IPv4 header and TCP segment, in full.
void finish(bytes& f) {
    uint8_t* ip = f.data() + 14;
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<uint16_t>(~sum16(ip, 20)));
    size_t tcplen = get16(ip + 2) - 20u;
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[9] = 6;
    put16(pseudo + 10, static_cast<uint32_t>(tcplen));
    put16(ip + 36, 0);
    put16(ip + 36, static_cast<uint16_t>(~sum16(ip + 20, tcplen, sum16(pseudo, 12))));
}

// A segment from the gateway to the PC as the stack sends it.
bytes segment(uint16_t id, uint32_t seq, size_t payload, uint8_t flags, uint8_t fill) {
    bytes f(HEAD + payload);
    const uint8_t pc_mac[6] = {2, 0, 0, 0, 0, 0x30}, gw_mac[6] = {0, 0x5E, 0xC0, 0, 0x73, 0x10};
    std::memcpy(f.data(), pc_mac, 6);
    std::memcpy(f.data() + 6, gw_mac, 6);
    put16(f.data() + 12, 0x0800);
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint32_t>(20 + 20 + payload));
    put16(ip + 4, id);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t gw[4] = {10, 127, 128, 129}, pc[4] = {10, 127, 128, 130};
    std::memcpy(ip + 12, gw, 4);
    std::memcpy(ip + 16, pc, 4);
    uint8_t* th = ip + 20;
    put16(th, 5201);
    put16(th + 2, 40000);
    put32(th + 4, seq);
    put32(th + 8, 77);
    th[12] = 0x50;
    th[13] = flags;
    put16(th + 14, 65535);
    for (size_t i = 0; i < payload; i++) f[HEAD + i] = static_cast<uint8_t>(fill + i * 7);
    finish(f);
    return f;
}

// A stream of n segments of mss bytes (the last one `last` bytes, with PSH).
std::vector<bytes> stream(size_t n, size_t mss, size_t last) {
    std::vector<bytes> out;
    uint32_t seq = 1000;
    for (size_t i = 0; i < n; i++) {
        size_t len = i + 1 == n ? last : mss;
        out.push_back(segment(static_cast<uint16_t>(65530 + i), seq, len, i + 1 == n ? TH_ACK | TH_PUSH : TH_ACK,
                              static_cast<uint8_t>(i)));
        seq += static_cast<uint32_t>(len);
    }
    return out;
}

std::vector<tx_frame> frames_of(std::vector<bytes>& segs) {
    std::vector<tx_frame> out;
    for (bytes& s : segs) out.push_back({s.data(), s.size(), false});
    return out;
}

// The kernel's cut of a gathered frame.
std::vector<bytes> cut(const tap_gso_frame& g) {
    bytes whole;
    for (size_t i = 0; i < g.count; i++) {
        const uint8_t* p = static_cast<const uint8_t*>(g.pieces[i].data);
        whole.insert(whole.end(), p, p + g.pieces[i].len);
    }
    const size_t head = g.meta.hdr_len;
    std::vector<bytes> out;
    uint8_t last_flags = whole[14 + 33];
    for (size_t off = head, k = 0; off < whole.size(); off += g.meta.gso_size, k++) {
        size_t len = std::min<size_t>(g.meta.gso_size, whole.size() - off);
        bytes s(whole.begin(), whole.begin() + static_cast<long>(head));
        s.insert(s.end(), whole.begin() + static_cast<long>(off), whole.begin() + static_cast<long>(off + len));
        uint8_t* ip = s.data() + 14;
        put16(ip + 2, static_cast<uint32_t>(head - 14 + len));
        put16(ip + 4, static_cast<uint32_t>(get16(ip + 4) + k));
        put32(ip + 24, get32(ip + 24) + static_cast<uint32_t>(off - head));
        bool last = off + len == whole.size();
        ip[33] = last ? last_flags : static_cast<uint8_t>(last_flags & ~(TH_PUSH | TH_FIN));
        finish(s);
        out.push_back(s);
    }
    return out;
}
}  // namespace

TEST(TapGso, AGatheredRunIsCutIntoTheSegmentsGathered) {
    struct row {
        size_t n, mss, last, expect;
    } rows[] = {
        {2, 1460, 1460, 2},   // two full segments
        {10, 1460, 300, 10},  // a short last segment with PSH
        {44, 1460, 1460, 44}, // 64,280 bytes of payload: fits one frame
        {50, 1460, 1460, 44}, // past 65,535 bytes of IP the run stops
        {70, 536, 536, TAP_GSO_SEGS_MAX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        std::vector<bytes> segs = stream(r.n, r.mss, r.last);
        std::vector<tx_frame> frames = frames_of(segs);
        tap_gso_frame g;
        ASSERT_EQ(tap_gso_gather(frames.data(), frames.size(), &g), r.expect);
        EXPECT_EQ(g.meta.flags, PLAT_TAP_CSUM_PARTIAL);
        EXPECT_EQ(g.meta.gso_type, PLAT_TAP_GSO_TCPV4);
        EXPECT_EQ(g.meta.gso_size, r.mss);
        EXPECT_EQ(g.meta.hdr_len, HEAD);
        EXPECT_EQ(g.meta.csum_start, 14 + 20);
        EXPECT_EQ(g.meta.csum_offset, 16);
        EXPECT_EQ(g.count, r.expect + 1);
        // The head carries the pseudo-header sum of the whole segment, not
        // yet complemented, and a valid IP header.
        const uint8_t* ip = g.head + 14;
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[9] = 6;
        put16(pseudo + 10, get16(ip + 2) - 20u);
        EXPECT_EQ(get16(ip + 36), sum16(pseudo, 12));
        EXPECT_EQ(sum16(ip, 20), 0xFFFF);
        std::vector<bytes> back = cut(g);
        ASSERT_EQ(back.size(), r.expect);
        for (size_t i = 0; i < r.expect; i++) EXPECT_EQ(back[i], segs[i]) << "segment " << i;
    }
}

TEST(TapGso, RunsStopWhereTheKernelWouldCutOtherwise) {
    // Each change to the third of five segments ends the run after the
    // second one (or, where the change is allowed only at the end, after the
    // third one).
    struct row {
        const char* what;
        std::function<void(std::vector<bytes>&)> change;
        size_t expect;
    } rows[] = {
        {"a gap in the sequence", [](std::vector<bytes>& s) { put32(&s[2][38], get32(&s[2][38]) + 1); }, 2},
        {"an identification out of step", [](std::vector<bytes>& s) { put16(&s[2][18], 7); }, 2},
        {"another flow", [](std::vector<bytes>& s) { put16(&s[2][34], 5202); }, 2},
        {"another acknowledgement", [](std::vector<bytes>& s) { put32(&s[2][42], 78); }, 2},
        {"another window", [](std::vector<bytes>& s) { put16(&s[2][48], 1000); }, 2},
        {"another TTL", [](std::vector<bytes>& s) { s[2][22] = 255; }, 2},
        {"urgent data", [](std::vector<bytes>& s) { s[2][47] |= TH_URG; }, 2},
        {"a SYN", [](std::vector<bytes>& s) { s[2][47] |= TH_SYN; }, 2},
        {"a fragment", [](std::vector<bytes>& s) { put16(&s[2][20], 0x2000); }, 2},
        {"not TCP", [](std::vector<bytes>& s) { s[2][23] = 17; }, 2},
        {"PSH in the middle ends the run with it", [](std::vector<bytes>& s) { s[2][47] |= TH_PUSH; }, 3},
        {"FIN in the middle ends the run with it", [](std::vector<bytes>& s) { s[2][47] |= TH_FIN; }, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<bytes> segs = stream(5, 1000, 1000);
        r.change(segs);
        for (bytes& s : segs) finish(s);
        std::vector<tx_frame> frames = frames_of(segs);
        tap_gso_frame g;
        ASSERT_EQ(tap_gso_gather(frames.data(), frames.size(), &g), r.expect);
        std::vector<bytes> back = cut(g);
        ASSERT_EQ(back.size(), r.expect);
        for (size_t i = 0; i < r.expect; i++) EXPECT_EQ(back[i], segs[i]) << "segment " << i;
    }
    // A short segment in the middle ends the run with it.
    std::vector<bytes> segs = stream(2, 1000, 500);
    segs.push_back(segment(static_cast<uint16_t>(65532), 1000 + 1500, 1000, TH_ACK, 9));
    std::vector<tx_frame> frames = frames_of(segs);
    segs[1][47] = TH_ACK;
    finish(segs[1]);
    tap_gso_frame g;
    EXPECT_EQ(tap_gso_gather(frames.data(), frames.size(), &g), 2u);
    // A lone frame, an empty first segment and a PSH first segment go out alone.
    EXPECT_EQ(tap_gso_gather(frames.data(), 1, &g), 0u);
    std::vector<bytes> acks = {segment(1, 1, 0, TH_ACK, 0), segment(2, 1, 0, TH_ACK, 0)};
    std::vector<tx_frame> af = frames_of(acks);
    EXPECT_EQ(tap_gso_gather(af.data(), af.size(), &g), 0u);
    std::vector<bytes> pushed = {segment(1, 1, 10, TH_ACK | TH_PUSH, 0), segment(2, 11, 10, TH_ACK, 0)};
    std::vector<tx_frame> pf = frames_of(pushed);
    EXPECT_EQ(tap_gso_gather(pf.data(), pf.size(), &g), 0u);
}

TEST(TapGso, ALoneSegmentGoesOutWithAPartialChecksumTheKernelCompletes) {
    for (size_t payload : {size_t{0}, size_t{1}, size_t{1460}}) {
        SCOPED_TRACE(payload);
        bytes whole = segment(9, 5000, payload, TH_ACK | TH_PUSH, 3);
        bytes lone = whole;
        put16(&lone[14 + 36], 0xBEEF);  // whatever the stack left there
        plat_tap_meta meta{};
        ASSERT_TRUE(tap_gso_partial(lone.data(), lone.size(), &meta));
        EXPECT_EQ(meta.flags, PLAT_TAP_CSUM_PARTIAL);
        EXPECT_EQ(meta.gso_type, PLAT_TAP_GSO_NONE);
        EXPECT_EQ(meta.csum_start, 14 + 20);
        EXPECT_EQ(meta.csum_offset, 16);
        // The kernel's completion: the sum from csum_start on, complemented,
        // stored at csum_offset, gives the full checksum.
        bytes done = lone;
        uint16_t c = static_cast<uint16_t>(~sum16(done.data() + meta.csum_start, done.size() - meta.csum_start));
        put16(&done[meta.csum_start + meta.csum_offset], c);
        EXPECT_EQ(done, whole);
    }
    // Anything but TCP is left alone.
    bytes udp = segment(9, 5000, 10, TH_ACK, 3);
    udp[14 + 9] = 17;
    bytes before = udp;
    plat_tap_meta meta{};
    EXPECT_FALSE(tap_gso_partial(udp.data(), udp.size(), &meta));
    EXPECT_EQ(udp, before);
}
