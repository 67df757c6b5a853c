#include "tapcord/gather.h"

#include <cstring>

#include "tapcord/segment.h"
#include "tapcord/wire.h"

namespace {
constexpr size_t ETH_HLEN = 14;
constexpr size_t IP_HLEN = 20;
constexpr size_t IP_TOTAL_MAX = 0xffff;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint8_t IPV4_NO_OPTIONS = 0x45;
constexpr uint8_t IPPROTO_TCP_NUMBER = 6;
constexpr uint16_t IP_FRAGMENT_BITS = 0x3fff;  // MF and the offset; DF may be set
constexpr uint8_t TH_FIN = 0x01, TH_PSH = 0x08, TH_ACK = 0x10;
constexpr size_t TCP_CHECKSUM_AT = 16;

// A TCPv4 segment whose lengths agree with its frame exactly (no padding).
bool parse(std::span<const uint8_t> f, tapcord_tcp_segment* s) {
    if (f.size() < ETH_HLEN + IP_HLEN + 20) return false;
    const uint8_t* ip = f.data() + ETH_HLEN;
    if (tapcord_be16(f.data() + 12) != ETHERTYPE_IPV4 || ip[0] != IPV4_NO_OPTIONS || ip[9] != IPPROTO_TCP_NUMBER ||
        (tapcord_be16(ip + 6) & IP_FRAGMENT_BITS) || tapcord_be16(ip + 2) != f.size() - ETH_HLEN)
        return false;
    const uint8_t* th = ip + IP_HLEN;
    size_t thl = static_cast<size_t>(th[12] >> 4) * 4;
    if (thl < 20 || ETH_HLEN + IP_HLEN + thl > f.size()) return false;
    *s = {f.data(), ETH_HLEN + IP_HLEN + thl, f.size() - ETH_HLEN - IP_HLEN - thl, tapcord_be16(ip + 4),
          tapcord_be32(th + 4), th[13]};
    return true;
}

// The pseudo-header's sum: addresses, protocol and TCP length.
uint64_t pseudo_sum(const uint8_t* ip, size_t tcp_length) {
    return tapcord_sum(ip + 12, 8) + IPPROTO_TCP_NUMBER + tcp_length;
}

// Both checksums as a receiver checks them: a gathered run is marked as
// checked, so a wrong one must stay on a frame of its own.
bool checksums_right(const tapcord_tcp_segment& s) {
    const uint8_t* ip = s.frame + ETH_HLEN;
    size_t tcp_length = s.head - ETH_HLEN - IP_HLEN + s.payload;
    return tapcord_fold(tapcord_sum(ip, IP_HLEN)) == 0 &&
           tapcord_fold(tapcord_sum(ip + IP_HLEN, tcp_length, pseudo_sum(ip, tcp_length))) == 0;
}

// What segmentation copies from the run's head into every segment: MACs and
// type, TOS, the fragment field, TTL, protocol, addresses, ports, the ACK
// number, the header length, window and urgent pointer, the options.
bool same_headers(const tapcord_tcp_segment& a, const tapcord_tcp_segment& b) {
    constexpr size_t IP = ETH_HLEN, TH = ETH_HLEN + IP_HLEN;
    struct span_row {
        size_t at, len;
    };
    static constexpr span_row COPIED[] = {{0, ETH_HLEN + 2}, {IP + 6, 4}, {IP + 12, 8}, {TH, 4}, {TH + 8, 5},
                                          {TH + 14, 2},      {TH + 18, 2}};
    if (a.head != b.head) return false;
    for (const span_row& r : COPIED)
        if (std::memcmp(a.frame + r.at, b.frame + r.at, r.len) != 0) return false;
    return std::memcmp(a.frame + TH + 20, b.frame + TH + 20, a.head - TH - 20) == 0;
}

bool may_start(const tapcord_tcp_segment& s) { return s.flags == TH_ACK && s.payload > 0; }

// The run takes no more once a segment was short or carried PSH or FIN.
bool continues(const tapcord_gather& g, const tapcord_tcp_segment& s) {
    const tapcord_tcp_segment& last = g.last;
    return last.flags == TH_ACK && last.payload == g.first.payload && g.count < TAPCORD_GATHER_SEGMENTS_MAX &&
           s.payload > 0 && s.payload <= g.first.payload && (s.flags & ~(TH_PSH | TH_FIN)) == TH_ACK &&
           s.id == static_cast<uint16_t>(last.id + 1) && s.seq == last.seq + static_cast<uint32_t>(last.payload) &&
           g.ip_total + s.payload <= IP_TOTAL_MAX && same_headers(g.first, s);
}
}  // namespace

bool tapcord_gather_add(tapcord_gather* g, std::span<const uint8_t> frame) {
    tapcord_tcp_segment s;
    if (!parse(frame, &s) || !(g->count ? continues(*g, s) : may_start(s)) || !checksums_right(s)) return false;
    if (!g->count) {
        g->first = s;
        g->ip_total = s.head - ETH_HLEN;
    }
    g->pieces[++g->count] = {s.frame + s.head, s.payload};
    g->ip_total += s.payload;
    g->last = s;
    return true;
}

size_t tapcord_gather_finish(tapcord_gather* g) {
    size_t n = g->count;
    g->count = 0;
    if (n == 0) return 0;
    const tapcord_tcp_segment& first = g->first;
    g->meta = plat_tap_meta{};
    if (n == 1) {
        g->pieces[0] = {first.frame, first.head + first.payload};
        return 1;
    }
    std::memcpy(g->head, first.frame, first.head);
    uint8_t* ip = g->head + ETH_HLEN;
    uint8_t* th = ip + IP_HLEN;
    tapcord_put_be16(ip + 2, static_cast<uint32_t>(g->ip_total));
    tapcord_put_be16(ip + 10, 0);
    tapcord_put_be16(ip + 10, tapcord_fold(tapcord_sum(ip, IP_HLEN)));
    th[13] = g->last.flags;
    // The partial checksum the kernel completes when it cuts the run again;
    // a local receiver trusts it as it stands.
    size_t tcp_length = g->ip_total - IP_HLEN;
    tapcord_put_be16(th + TCP_CHECKSUM_AT, static_cast<uint16_t>(~tapcord_fold(pseudo_sum(ip, tcp_length))));
    g->meta.flags = PLAT_TAP_CSUM_PARTIAL;
    g->meta.csum_start = static_cast<uint16_t>(ETH_HLEN + IP_HLEN);
    g->meta.csum_offset = static_cast<uint16_t>(TCP_CHECKSUM_AT);
    g->meta.gso_type = PLAT_TAP_GSO_TCPV4;
    g->meta.hdr_len = static_cast<uint16_t>(first.head);
    g->meta.gso_size = static_cast<uint16_t>(first.payload);
    g->pieces[0] = {g->head, first.head};
    return n + 1;
}
