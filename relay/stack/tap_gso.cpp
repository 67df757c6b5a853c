// Gathering the stack's TCP segments to the PC into GSO frames, and partial
// checksums for the lone ones. Only runs
// that the kernel's segmentation gives back unchanged are gathered: one flow,
// consecutive IP identifications and sequence numbers, equal headers apart
// from those, every segment but the last a bare ACK of gso_size bytes (the
// kernel keeps PSH and FIN for the last one), no urgent data.
#include <cstring>

#include "relay/stack/stack_impl.h"

namespace {
constexpr size_t ETH_HLEN = 14;
constexpr size_t IP_HLEN = 20;
constexpr size_t IP_MAX = 65535;

struct tcp_segment {
    const uint8_t* frame;
    size_t head;      // Ethernet, IP and TCP headers
    size_t payload;
    uint16_t id;
    uint32_t seq;
    uint8_t flags;
};

// A TCPv4 segment without IP options or fragmentation, whose lengths agree
// with the frame.
bool parse_segment(const tx_frame& f, tcp_segment* s) {
    if (f.len < ETH_HLEN + IP_HLEN + 20) return false;
    const uint8_t* ip = f.data + ETH_HLEN;
    if (rd16(f.data + 12) != 0x0800 || ip[0] != 0x45 || ip[9] != 6 || (rd16(ip + 6) & 0x3FFF)) return false;
    size_t total = rd16(ip + 2);
    const uint8_t* th = ip + IP_HLEN;
    size_t thl = static_cast<size_t>(th[12] >> 4) * 4;
    if (total > f.len - ETH_HLEN || thl < 20 || IP_HLEN + thl > total) return false;
    if (th[13] & TH_URG) return false;
    s->frame = f.data;
    s->head = ETH_HLEN + IP_HLEN + thl;
    s->payload = total - IP_HLEN - thl;
    s->id = rd16(ip + 4);
    s->seq = rd32(th + 4);
    s->flags = th[13];
    return true;
}

// Everything the kernel copies from the gathered head into each segment:
// MACs, type, TOS, fragment field, TTL, protocol, addresses, ports, ACK,
// header length, window, options.
bool same_headers(const tcp_segment& a, const tcp_segment& b) {
    if (a.head != b.head) return false;
    const uint8_t* x = a.frame;
    const uint8_t* y = b.frame;
    const size_t ip = ETH_HLEN, th = ETH_HLEN + IP_HLEN;
    return std::memcmp(x, y, ETH_HLEN) == 0 && x[ip + 1] == y[ip + 1] &&
           std::memcmp(x + ip + 6, y + ip + 6, 4) == 0 && std::memcmp(x + ip + 12, y + ip + 12, 8) == 0 &&
           std::memcmp(x + th, y + th, 4) == 0 && std::memcmp(x + th + 8, y + th + 8, 5) == 0 &&
           std::memcmp(x + th + 14, y + th + 14, 2) == 0 && std::memcmp(x + th + 20, y + th + 20, a.head - th - 20) == 0;
}
}  // namespace

namespace {
// Turns the head's TCP checksum into the partial one of a frame of `total`
// bytes of IP, the kernel to complete from the TCP header on.
void mark_partial(uint8_t* ip, size_t total, plat_tap_meta* meta) {
    uint8_t* th = ip + IP_HLEN;
    uint32_t tcplen = static_cast<uint32_t>(total - IP_HLEN);
    wr16(th + 16, static_cast<uint16_t>(~cksum_fold(pseudo_sum(rdaddr(ip + 12), rdaddr(ip + 16), 6, tcplen))));
    *meta = plat_tap_meta{};
    meta->flags = PLAT_TAP_CSUM_PARTIAL;
    meta->csum_start = static_cast<uint16_t>(ETH_HLEN + IP_HLEN);
    meta->csum_offset = 16;
}
}  // namespace

bool tap_gso_partial(uint8_t* frame, size_t len, plat_tap_meta* meta) {
    tcp_segment s;
    if (!parse_segment({frame, len, false}, &s)) return false;
    mark_partial(frame + ETH_HLEN, s.head - ETH_HLEN + s.payload, meta);
    return true;
}

size_t tap_gso_gather(const tx_frame* frames, size_t n, tap_gso_frame* out) {
    tcp_segment first, prev, cur;
    if (n < 2 || !parse_segment(frames[0], &first)) return 0;
    const size_t gso = first.payload;
    if (first.flags != TH_ACK || gso == 0) return 0;
    size_t count = 1, total = first.head - ETH_HLEN + gso;
    prev = first;
    while (count < n && count < TAP_GSO_SEGS_MAX && prev.flags == TH_ACK && prev.payload == gso) {
        if (!parse_segment(frames[count], &cur) || !same_headers(first, cur)) break;
        if (cur.id != static_cast<uint16_t>(prev.id + 1) || cur.seq != prev.seq + prev.payload) break;
        if (cur.payload == 0 || cur.payload > gso || (cur.flags & ~(TH_PUSH | TH_FIN)) != TH_ACK) break;
        if (total + cur.payload > IP_MAX) break;
        total += cur.payload;
        out->pieces[count + 1] = {cur.frame + cur.head, cur.payload};
        prev = cur;
        count++;
    }
    if (count < 2) return 0;
    out->pieces[1] = {first.frame + first.head, gso};
    out->pieces[0] = {out->head, first.head};
    out->count = count + 1;

    std::memcpy(out->head, first.frame, first.head);
    uint8_t* ip = out->head + ETH_HLEN;
    uint8_t* th = ip + IP_HLEN;
    wr16(ip + 2, static_cast<uint16_t>(total));
    wr16(ip + 10, 0);
    wr16(ip + 10, stack_checksum(ip, IP_HLEN));
    th[13] = prev.flags;
    // The kernel completes each segment's checksum from csum_start, and a
    // local PC trusts the partial one as it stands.
    mark_partial(ip, total, &out->meta);
    out->meta.gso_type = PLAT_TAP_GSO_TCPV4;
    out->meta.hdr_len = static_cast<uint16_t>(first.head);
    out->meta.gso_size = static_cast<uint16_t>(gso);
    return count;
}
