// UDP of the datapath: slots towards the site, datagrams cut into pieces
// from the end, pieces from the site put back together, and raw IPv4 UDP
// (fragmented when the stack refuses the size) into the virtual LAN.
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/errors.h"
#include "core/helpers.h"
#include "core/log.h"
#include "relay/adapters.h"
#include "relay/datapath.h"

namespace {

// A datagram of 3995 bytes or more goes in pieces of at most 4096 bytes.
constexpr size_t UDP_CUT = 3995;        // datagrams this big travel in pieces
constexpr size_t UDP_PIECE = 4096;
// This is both the reassembly buffer's size and the largest datagram taken from the stack.
constexpr size_t UDP_MAX = 65536;
constexpr int ERR_MSGSIZE = 10040;
// The sizes tried are 1480, 1360, 1240, 1120 and 1000. Each is a multiple of 8, as fragment
// offsets require, and 880 itself is never tried.
constexpr int FRAG_SIZE = 1480;
constexpr int FRAG_SHRINK = 120;
constexpr int FRAG_FLOOR = 880;
constexpr uint8_t LAN_TTL = 16;
constexpr uint16_t IP_MF = 0x2000;

// This counter advances only when a datagram is fragmented, so datagrams sent whole carry id 0.
std::atomic<uint16_t> g_ip_id{0};

// A slot matches on the LAN target (dst) only, so different LAN senders to one target share a
// slot.
udp_slot* udp_slot_find(zez_state* z, const stack_addr& dst) {
    for (int i : z->udp_used)
        if (z->udp[i].local_addr == dst.addr && z->udp[i].local_port == dst.port) return &z->udp[i];
    return nullptr;
}

// Never-used slots are handed out in order first. After that, the slot with the oldest last_use is
// taken and its id is advanced, so that late site frames for the old id fail udp_from_site's id
// check.
int slot_to_reuse(zez_state* z) {
    if (z->udp_never_used < ZEZ_SLOTS) return z->udp_never_used++;
    int oldest = z->udp_used.back();
    for (int i : z->udp_used)
        if (z->udp[i].last_use < z->udp[oldest].last_use) oldest = i;
    z->udp[oldest].id = zez_next_id(z->udp[oldest].id);
    std::erase(z->udp_used, oldest);
    return oldest;
}

udp_slot* udp_slot_alloc(zez_state* z, relay_record* rel, const stack_addr& src, const stack_addr& dst) {
    int i = slot_to_reuse(z);
    udp_slot& s = z->udp[i];
    // The slot is marked used and put at the front of udp_used only after the open frame was
    // queued. On failure the driver's terminate_reason is set and null is returned.
    s.used = false;
    s.local_addr = dst.addr;
    s.local_port = dst.port;
    s.first_src = src;
    s.site_addr = relay_map_to_site(rel, dst.addr);
    s.relay = rel;
    s.last_use = z->seconds;
    char a[INET_ADDRSTRLEN];
    if (rel->verbose())
        log_info("%lu.%d: udp open => %s:%u", (unsigned long)rel->relay_id, i, ipv4_text(s.site_addr, a), ntohs(dst.port));
    uint8_t payload[4 + 8];
    wire_writer w(payload, sizeof payload);
    w.le32(rel->relay_id);
    w.ipv4_addr(s.site_addr, dst.port);
    if (zez_send_frame(&z->tx, ZEZ_T_UDP_OPEN, 0, s.id, payload, w.pos) != 0) {
        z->terminate_reason = ZEZ_END_UDP_OPEN;
        return nullptr;
    }
    s.used = true;
    z->udp_used.insert(z->udp_used.begin(), i);
    return &s;
}

// The relay's wire flag gates the broadcast case. A zero lan_broadcast or bc_alias never matches.
bool is_broadcast_dst(const zez_state* z, const relay_record* rel, uint32_t addr) {
    if (!(rel->wire_flags & RELAY_WF_BROADCAST)) return false;
    return addr == 0xffffffffu || (z->relays.lan_broadcast && addr == z->relays.lan_broadcast) ||
           (rel->bc_alias && addr == rel->bc_alias);
}

int udp_forward(zez_state* z, udp_slot* s, const uint8_t* data, size_t len, const stack_addr& src,
                const stack_addr& dst) {
    relay_record* rel = s->relay;
    // A datagram for an inactive relay is dropped uncounted with result 0. The result is -1 when a
    // frame cannot be queued.
    if (!rel->active()) return 0;
    rel->count.packets_sent++;
    rel->count.bytes_sent += len;
    s->last_use = z->seconds;
    if (rel->verbose()) log_info("%lu.%d: udp fwd %d", (unsigned long)rel->relay_id, s->id & 0xff, int(len));
    size_t rest = len;
    uint8_t op = ZEZ_UDP_WHOLE;
    // For example, with len 10000, FIRST carries bytes 5904-9999, PIECE carries 1808-5903, and
    // LAST carries the leading 1808. With len 3995, one FIRST carries everything and LAST carries
    // 0 bytes.
    if (len >= UDP_CUT) {
        // Cut from the end, so that the site can put pieces below each other.
        bool first = true;
        while (rest > UDP_CUT - 1) {
            size_t n = std::min(rest, UDP_PIECE);
            if (zez_send_frame(&z->tx, ZEZ_T_UDP, first ? ZEZ_UDP_FIRST : ZEZ_UDP_PIECE, s->id, data + rest - n, n) != 0)
                return -1;
            rest -= n;
            first = false;
        }
        op = ZEZ_UDP_LAST;
    }
    // Only a whole datagram on an SBUS relay can be acknowledged locally. The ACKED op then makes
    // this function answer the LAN sender itself after the frame goes.
    if (rel->sub_protocol == RELAY_SUB_SBUS && op == ZEZ_UDP_WHOLE && sbus_local_ack(data, len, nullptr, rel->verbose()))
        op = ZEZ_UDP_ACKED;
    // The broadcast bit sits above the low nibble, which is why the ack test masks with 0x0f.
    if (is_broadcast_dst(z, rel, dst.addr)) op |= ZEZ_UDP_BROADCAST;
    std::vector<uint8_t> payload(2 + rest + 8);
    wire_writer w(payload.data(), payload.size());
    w.le16(uint16_t(rest));
    w.bytes(data, rest);
    w.ipv4_addr(src.addr, src.port);
    if (zez_send_frame(&z->tx, ZEZ_T_UDP, op, s->id, payload.data(), w.pos) != 0) return -1;
    return (op & 0x0f) == ZEZ_UDP_ACKED ? sbus_send_local_ack(z, data, len, src, dst, rel->verbose()) : 0;
}

// Pieces of a datagram from the site arrive last part first and are stored
// downwards from the end of the buffer. Returns the whole datagram's start
// (and its length in *len), or null while it is not complete.
const uint8_t* reassemble(zez_state* z, uint8_t op, const uint8_t* data, size_t* len) {
    auto& buf = z->reassembly;
    switch (op & 0x0f) {
    case ZEZ_UDP_WHOLE: return data;
    // One offset serves every slot and the server UDP relays, so a FIRST from any of them discards
    // an unfinished datagram.
    case ZEZ_UDP_FIRST: z->reassembly_offset = UDP_MAX; [[fallthrough]];
    case ZEZ_UDP_PIECE:
        // An empty piece, or one that would not fit below the offset, is skipped silently.
        if (*len && *len <= z->reassembly_offset) {
            z->reassembly_offset -= *len;
            memcpy(buf.data() + z->reassembly_offset, data, *len);
        }
        return nullptr;
    case ZEZ_UDP_LAST: {
        size_t off = z->reassembly_offset;
        z->reassembly_offset = 0;
        // A LAST that comes without an earlier FIRST, or after the datagram was already finished
        // (offset 0), is dropped. The reset means the next datagram must again start with FIRST.
        if (*len > off || off == 0) return nullptr;
        memcpy(buf.data() + off - *len, data, *len);
        *len = UDP_MAX - off + *len;
        return buf.data() + UDP_MAX - *len;
    }
    default: return nullptr;
    }
}

}  // namespace

static int udp_take(zez_state* z, const uint8_t* data, size_t n, const stack_addr& src, const stack_addr& dst);

int udp_from_lan(zez_state* z) {
    std::vector<uint8_t> buf(UDP_MAX);
    stack_addr src{}, dst{};
    int n = z->stack->dequeue_datagram(buf.data(), buf.size(), &src, &dst);
    if (n < 0) return 0;
    // Returns 0 when the stack held nothing and 1 when a datagram was taken, even if it was
    // dropped. It returns -1 only when forwarding failed.
    return udp_take(z, buf.data(), size_t(n), src, dst) < 0 ? -1 : 1;
}

static int udp_take(zez_state* z, const uint8_t* data, size_t n, const stack_addr& src, const stack_addr& dst) {
    // Relay lists of version 2 or lower get no pieces, so large datagrams are dropped.
    if (n >= UDP_CUT && z->relays.version <= 2) {
        log_debug("Discard large datagram (%d)", int(n));
        return 0;
    }
    udp_slot* s = udp_slot_find(z, dst);
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    if (!s) {
        relay_record* rel = relay_find_target(&z->relays, true, dst.addr, ntohs(dst.port));
        if (!rel) {
            log_info("No relay for datagram target %s:%u", ipv4_text(dst.addr, a), ntohs(dst.port));
            return 0;
        }
        if (rel->verbose())
            log_info("new datagram target: %s:%u => %s:%u", ipv4_text(src.addr, a), ntohs(src.port),
                     ipv4_text(dst.addr, b), ntohs(dst.port));
        s = udp_slot_alloc(z, rel, src, dst);
        // A failed open has already set terminate_reason, so this returns 0 rather than -1.
        if (!s) return 0;
    }
    return udp_forward(z, s, data, n, src, dst);
}

void udp_from_site(zez_state* z, const zez_frame& f, const uint8_t* payload) {
    // The channel's low byte picks the slot, and the whole channel must equal the slot's current
    // id.
    udp_slot& s = z->udp[f.channel & 0xff];
    if (!s.used || s.id != f.channel) {
        log_debug("Ignore orphan packet. %d ch %x", f.type, f.channel);
        return;
    }
    size_t len = f.length;
    const uint8_t* data = payload;
    uint8_t part = f.op & 0x0f;
    // FIRST and PIECE frames carry raw bytes only. Only WHOLE and LAST have the counted layout
    // parsed below.
    if (part == ZEZ_UDP_FIRST || part == ZEZ_UDP_PIECE) {
        reassemble(z, f.op, payload, &len);
        return;
    }
    if (part > ZEZ_UDP_LAST) return;
    if (len < 3) {
        log_info("Unrecognized UDP response (bad length %d)", int(len));
        return;
    }
    wire_reader r(payload, len);
    size_t dlen = r.le16();
    data = r.bytes(dlen);
    const uint8_t* to = r.addr_record();
    const uint8_t* from = r.left() ? r.addr_record() : nullptr;
    // Without a source record, the reply appears to come from the slot's LAN target, the address
    // the LAN host sent to.
    stack_addr dst{AF_INET, 0, 0}, src{AF_INET, s.local_port, s.local_addr};
    if (!r.ok || !ui_addr_ipv4(to, &dst.addr, &dst.port) || (from && !ui_addr_ipv4(from, &src.addr, &src.port))) {
        log_info("Malformed UDP response (len=%d, dlen=%d t[0]=%d tlen=%d)", int(len), int(dlen),
                 to ? to[0] : -1, int(r.left()));
        return;
    }
    // For LAST, reassemble grows this frame's byte count to the whole datagram's length.
    size_t whole = dlen;
    const uint8_t* dgram = reassemble(z, f.op, data, &whole);
    if (!dgram) return;
    if (lan_send_udp(z, src, dst, dgram, whole, s.relay->verbose()) != 0) return;
    // Use time and counters change only when the LAN send succeeded.
    s.last_use = z->seconds;
    s.relay->count.packets_received++;
    s.relay->count.bytes_received += whole;
}

// ------------------------------------------------------------ server UDP relays

namespace {

// Flags of a server UDP relay datagram: where it goes in the virtual LAN.
enum : uint8_t { SUDP_BROADCAST = 0x01, SUDP_KEEP_DST = 0x02, SUDP_ALL_ONES = 0x04 };
constexpr size_t SUDP_MIN = 9;

}  // namespace

uint32_t server_udp_destination(const zez_state* z, uint8_t flags, uint32_t given) {
    if (flags & SUDP_KEEP_DST) return given;
    if (!(flags & SUDP_BROADCAST)) return z->host_addr;
    if (flags & SUDP_ALL_ONES) return 0xffffffffu;
    return z->gateway | ~z->relays.vlan_mask;
}

void server_udp_from_site(zez_state* z, const zez_frame& f, const uint8_t* payload) {
    size_t len = f.length;
    uint8_t part = f.op & 0x0f;
    if (part == ZEZ_UDP_FIRST || part == ZEZ_UDP_PIECE) {
        reassemble(z, f.op, payload, &len);
        return;
    }
    // Byte 0 must be zero. It is followed by flags, a 2-byte length, the 4-byte relay id, the
    // data, and then the from and to address records.
    if (part > ZEZ_UDP_LAST || len < SUDP_MIN || payload[0] != 0) return;
    wire_reader r(payload, len);
    r.skip(1);
    uint8_t flags = r.u8();
    size_t dlen = r.le16();
    uint32_t id = r.le32();
    const uint8_t* data = r.bytes(dlen);
    const uint8_t* from = r.addr_record();
    const uint8_t* to = r.addr_record();
    stack_addr src{AF_INET, 0, 0}, dst{AF_INET, 0, 0};
    if (!r.ok || !from || !to || !ui_addr_ipv4(from, &src.addr, &src.port) || !ui_addr_ipv4(to, &dst.addr, &dst.port))
        return;
    relay_record* rel = relay_by_id(&z->relays, RELAY_LIST_SERVER_UDP, id);
    if (!rel) return;
    const uint8_t* dgram = reassemble(z, f.op, data, &dlen);
    if (!dgram) return;
    // The datagram comes from the relay's address; a subnet relay keeps the
    // host part of the site's source.
    src.addr = (rel->state & RELAY_SUBNET) ? (rel->lan_addr | (src.addr & ~rel->netmask)) : rel->lan_addr;
    dst.addr = server_udp_destination(z, flags, dst.addr);
    // A failed LAN send is counted in count.failed instead of the received counters.
    if (lan_send_udp(z, src, dst, dgram, dlen, rel->verbose()) != 0) {
        rel->count.failed++;
        return;
    }
    rel->count.packets_received++;
    rel->count.bytes_received += dlen;
}

// ---------------------------------------------------------------- into the LAN

namespace {

struct ip_header {
    uint8_t bytes[20];
};

// Builds a 20-byte header with no options and TTL 16. frag holds both the offset in 8-byte units
// and the more-fragments bit, and the checksum is computed with its field zero and then stored at
// bytes 10-11.
ip_header build_ip(uint32_t src, uint32_t dst, size_t payload, uint16_t id, uint16_t frag) {
    ip_header h{};
    wire_writer w(h.bytes, sizeof h.bytes);
    w.u8(0x45);
    w.u8(0);
    w.be16(uint16_t(20 + payload));
    w.be16(id);
    w.be16(frag);
    w.u8(LAN_TTL);
    w.u8(IPPROTO_UDP);
    w.be16(0);
    w.raw32(src);
    w.raw32(dst);
    uint16_t sum = ip_cksum_final(ip_cksum_add(h.bytes, 20, 0));
    memcpy(h.bytes + 10, &sum, 2);
    return h;
}

// Sends the UDP header and data in fragments of frag bytes; 0, the error of
// the first fragment, or -1 for a later failure.
int send_fragments(zez_state* z, const ip_header& base, const uint8_t* udp, size_t total, int frag, uint16_t id,
                   int* count) {
    uint32_t src, dst;
    // The addresses come back out of the base header's bytes 12-19.
    memcpy(&src, base.bytes + 12, 4);
    memcpy(&dst, base.bytes + 16, 4);
    *count = 0;
    // For example, 3008 UDP bytes at size 1480 go as 1480 bytes at offset field 0 with MF, 1480 at
    // 185 with MF, and 48 at 370 without MF, all sharing one id.
    for (size_t off = 0; off < total; off += size_t(frag)) {
        size_t n = std::min(total - off, size_t(frag));
        uint16_t flags = uint16_t(off / 8) | (off + n < total ? IP_MF : 0);
        ip_header h = build_ip(src, dst, n, id, flags);
        stack_piece pieces[2] = {{h.bytes, 20}, {udp + off, n}};
        // A first-fragment error lets the caller retry with a smaller size. Once fragments have
        // gone out, -1 stops the retries.
        if (z->stack->send_ip(pieces, 2) < 0) return off == 0 ? plat_last_error() : -1;
        (*count)++;
    }
    return 0;
}

}  // namespace

int lan_send_udp(zez_state* z, const stack_addr& src, const stack_addr& dst, const uint8_t* data, size_t len,
                 bool verbose) {
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    std::vector<uint8_t> udp(8 + len);
    wire_writer w(udp.data(), udp.size());
    // The ports are copied as stored, already in network order, into the 8-byte UDP header.
    w.bytes(&src.port, 2);
    w.bytes(&dst.port, 2);
    w.be16(uint16_t(8 + len));
    w.be16(0);
    w.bytes(data, len);
    uint8_t pseudo[12];
    wire_writer p(pseudo, sizeof pseudo);
    p.raw32(src.addr);
    p.raw32(dst.addr);
    p.u8(0);
    p.u8(IPPROTO_UDP);
    p.be16(uint16_t(8 + len));
    uint16_t sum = ip_cksum_final(ip_cksum_add(udp.data(), udp.size(), ip_cksum_add(pseudo, 12, 0)));
    // A computed sum of 0 is sent as 0xffff because a zero UDP checksum means none.
    if (sum == 0) sum = 0xffff;
    memcpy(udp.data() + 6, &sum, 2);
    if (verbose)
        log_info("udp xmit %lu %s:%u -> %s:%u", (unsigned long)len, ipv4_text(src.addr, a), ntohs(src.port),
                 ipv4_text(dst.addr, b), ntohs(dst.port));
    ip_header h = build_ip(src.addr, dst.addr, udp.size(), 0, 0);
    stack_piece whole[2] = {{h.bytes, 20}, {udp.data(), udp.size()}};
    int err = 0;
    if (z->stack->send_ip(whole, 2) >= 0) return 0;
    err = plat_last_error();
    // Only ERR_MSGSIZE leads to fragmenting. Smaller sizes are tried while the first fragment
    // keeps failing with that same error.
    if (err == ERR_MSGSIZE) {
        uint16_t id = ++g_ip_id;
        for (int frag = FRAG_SIZE; frag > FRAG_FLOOR; frag -= FRAG_SHRINK) {
            int count = 0;
            err = send_fragments(z, h, udp.data(), udp.size(), frag, id, &count);
            if (err == 0) {
                if (verbose) log_info("Sent %d udp fragments (mtu=%d)", count, frag);
                return 0;
            }
            if (err != ERR_MSGSIZE) break;
        }
    }
    // err is the last error seen, either from the whole send or from the last fragmenting attempt.
    log_error("Failed to send udp %s:%u -> %s:%u: err=%d", ipv4_text(src.addr, a), ntohs(src.port),
              ipv4_text(dst.addr, b), ntohs(dst.port), err);
    return -1;
}
