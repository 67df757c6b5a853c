#include "tapcord/segment.h"

#include <cstring>

#include "tapcord/frame.h"
#include "tapcord/wire.h"

// The sum is the same whatever the byte order of the words it adds, once its
// two bytes are swapped back (RFC 1071), so the words are added eight bytes
// at a time in the machine's order.
uint64_t tapcord_sum(const uint8_t* p, size_t n, uint64_t sum) {
    uint64_t native = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        native += (w & 0xFFFFFFFF) + (w >> 32);
    }
    for (; n >= 2; p += 2, n -= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        native += w;
    }
    if (n) {
        uint16_t w = 0;  // the odd byte first, a zero byte after it
        std::memcpy(&w, p, 1);
        native += w;
    }
    while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
    uint16_t folded = static_cast<uint16_t>(native);
    uint8_t be[2];
    std::memcpy(be, &folded, 2);
    return sum + tapcord_be16(be);
}

uint16_t tapcord_fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

namespace {
constexpr size_t ETH_HLEN = 14;

// The checksum the kernel left partial: the sum from csum_start to the end,
// stored at csum_start + csum_offset.
bool complete_checksum(const plat_tap_meta& meta, std::span<uint8_t> f) {
    size_t start = meta.csum_start, at = start + meta.csum_offset;
    if (start >= f.size() || at + 2 > f.size()) return false;
    tapcord_put_be16(f.data() + at, tapcord_fold(tapcord_sum(f.data() + start, f.size() - start)));
    return true;
}

// The frame behind its length at *used, or nullptr when it does not fit.
uint8_t* put_frame(std::span<uint8_t> out, size_t* used, const uint8_t* head, size_t head_len, const uint8_t* body,
                   size_t body_len) {
    size_t len = head_len + body_len;
    if (len > TAPCORD_FRAME_MAX || out.size() - *used < TAPCORD_HEADER_SIZE + len) return nullptr;
    uint8_t* p = out.data() + *used;
    tapcord_put_be16(p, static_cast<uint32_t>(len));
    std::memcpy(p + TAPCORD_HEADER_SIZE, head, head_len);
    if (body_len) std::memcpy(p + TAPCORD_HEADER_SIZE + head_len, body, body_len);
    *used += TAPCORD_HEADER_SIZE + len;
    return p + TAPCORD_HEADER_SIZE;
}
}  // namespace

long tapcord_segment(const plat_tap_meta& meta, std::span<uint8_t> f, std::span<uint8_t> out) {
    size_t used = 0;
    if (meta.gso_type == PLAT_TAP_GSO_NONE) {
        if ((meta.flags & PLAT_TAP_CSUM_PARTIAL) && !complete_checksum(meta, f)) return -1;
        return put_frame(out, &used, f.data(), f.size(), nullptr, 0) ? static_cast<long>(used) : 0;
    }
    if (meta.gso_type != PLAT_TAP_GSO_TCPV4 || meta.gso_size == 0) return -1;
    // Ethernet, IPv4 and TCP headers as the kernel built them for the whole.
    if (f.size() < ETH_HLEN + 20 || tapcord_be16(f.data() + 12) != 0x0800) return -1;
    const uint8_t* ip0 = f.data() + ETH_HLEN;
    size_t ihl = static_cast<size_t>(ip0[0] & 0x0F) * 4;
    if ((ip0[0] >> 4) != 4 || ihl < 20 || ip0[9] != 6 || f.size() < ETH_HLEN + ihl + 20) return -1;
    size_t thl = static_cast<size_t>(ip0[ihl + 12] >> 4) * 4;
    size_t head = ETH_HLEN + ihl + thl;
    if (thl < 20 || f.size() < head) return -1;
    const size_t payload = f.size() - head, gso = meta.gso_size;
    const uint16_t id = tapcord_be16(ip0 + 4);
    const uint32_t seq = tapcord_be32(ip0 + ihl + 4);
    const uint8_t flags = ip0[ihl + 13];
    const uint8_t* th0 = ip0 + ihl;
    // The words of the headers that every segment shares, summed once: the
    // IP header but its length, identification and checksum; the TCP header
    // but its sequence number, flags and checksum; the pseudo-header's
    // addresses and protocol. A segment's checksums then need no pass over
    // the headers just written.
    const uint64_t ip_fixed = tapcord_sum(ip0, 2, tapcord_sum(ip0 + 6, 4, tapcord_sum(ip0 + 12, ihl - 12)));
    const uint64_t tcp_fixed = tapcord_sum(th0, 4, tapcord_sum(th0 + 8, 4, tapcord_sum(th0 + 14, 2))) +
                               tapcord_sum(th0 + 18, thl - 18) + tapcord_sum(ip0 + 12, 8) + 6;
    for (size_t off = 0, k = 0; off < payload || (payload == 0 && k == 0); off += gso, k++) {
        size_t len = payload - off < gso ? payload - off : gso;
        bool last = off + len >= payload;
        const uint8_t* body = f.data() + head + off;
        uint8_t* h = put_frame(out, &used, f.data(), head, body, len);
        if (!h) return 0;
        uint8_t* ip = h + ETH_HLEN;
        uint8_t* th = ip + ihl;
        const uint32_t total = static_cast<uint32_t>(ihl + thl + len), ident = static_cast<uint16_t>(id + k);
        tapcord_put_be16(ip + 2, total);
        tapcord_put_be16(ip + 4, ident);
        tapcord_put_be16(ip + 10, tapcord_fold(ip_fixed + total + ident));
        const uint32_t sequence = seq + static_cast<uint32_t>(off);
        tapcord_put_be32(th + 4, sequence);
        // PSH and FIN belong to the last segment, CWR to the first.
        th[13] = static_cast<uint8_t>(flags & ~((last ? 0 : 0x09) | (k ? 0x80 : 0)));
        uint64_t sum = tcp_fixed + (sequence >> 16) + (sequence & 0xFFFF) + (static_cast<uint32_t>(th0[12]) << 8 | th[13]) +
                       thl + len;
        tapcord_put_be16(th + 16, tapcord_fold(tapcord_sum(body, len, sum)));
        if (payload == 0) break;
    }
    return static_cast<long>(used);
}
