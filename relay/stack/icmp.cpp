// ICMP: echo replies for the gateway and the aliases, echo requests for other
// addresses handed to the ping handler, and the errors the stack reports.
#include <cstring>
#include <new>

#include "relay/stack/stack_impl.h"

// The echo reply, made in place: options go, addresses swap.
void stack_icmp_reply(pkt_buf* m, uint32_t hlen) {
    // With a 24-byte header and 64 bytes of ICMP, the ICMP moves to offset 20 and the length goes
    // from 88 to 84; stack_ip_output rewrites the version byte, total length and header checksum.
    stack_instance* s = g_stack;
    uint8_t* ip = m->data;
    uint32_t payload = m->len - hlen;
    uint8_t* icmp = ip + hlen;
    if (hlen > 20) {
        std::memmove(ip + 20, icmp, payload);
        icmp = ip + 20;
        m->len = 20 + payload;
    }
    uint32_t src = rdaddr(ip + 12);
    std::memmove(ip + 12, ip + 16, 4);
    wraddr(ip + 16, src);
    ip[8] = 255;
    icmp[0] = 0;
    // The checksum field must be zero while the sum over the changed message is taken.
    wr16(icmp + 2, 0);
    wr16(icmp + 2, stack_checksum(icmp, payload));
    s->stats.icmp_reflected++;
    stack_ip_output(nullptr, m);
}

void stack_icmp_input(pkt_buf* m, uint32_t hlen) {
    stack_instance* s = g_stack;
    s->stats.icmp_received++;
    uint8_t* ip = m->data;
    uint32_t payload = m->len - hlen;
    uint8_t* icmp = ip + hlen;
    // A valid message summed with its own checksum gives zero; anything shorter than the 8-byte
    // ICMP header is dropped.
    if (payload < 8 || stack_checksum(icmp, payload) != 0) {
        pkt_free(m);
        return;
    }
    switch (icmp[0]) {
    case 8: {
        uint32_t dst = rdaddr(ip + 16);
        if (dst == s->gateway || stack_is_alias(dst)) {
            // The reply takes over m, so this path returns without freeing it.
            stack_icmp_reply(m, hlen);
            return;
        }
        // The ping handler gets its own copy of the whole datagram, header included; if the
        // allocation fails, the request is dropped. m is freed below in either case.
        uint8_t* copy = new (std::nothrow) uint8_t[m->len];
        if (copy) {
            std::memcpy(copy, ip, m->len);
            ping_mailbox_deliver(copy, m->len);
        }
        break;
    }
    case 3: case 4: case 5: case 11: case 12: case 13: case 17:
        s->stats.icmp_unsupported++;
        break;
    default: break;
    }
    pkt_free(m);
}

void stack_icmp_error(pkt_buf* m, uint8_t type, uint8_t code, bool minimal) {
    stack_instance* s = g_stack;
    // Only types 3 and 11 are generated. The caller keeps m, and nothing here frees it.
    if (type != 3 && type != 11) return;
    const uint8_t* ip = m->data;
    if (m->len < 20) return;
    uint32_t hlen = (ip[0] & 0x0F) * 4u;
    if (hlen < 20 || hlen > m->len) return;
    // No error is sent for a non-first fragment, a group or broadcast destination, or a frame
    // addressed to a link-layer group.
    if (rd16(ip + 6) & 0x1FFF) return;
    uint32_t dst = addr_host(rdaddr(ip + 16));
    uint32_t src = addr_host(rdaddr(ip + 12));
    if (dst >= 0xE0000000u) return;
    // Nobody to tell: an unspecified or group source.
    if (src == 0 || src >= 0xE0000000u) return;
    if ((m->flags & PKT_ETH) && (m->data[-14] & 1)) return;
    if (ip[9] == 1) {
        if (m->len <= hlen) return;
        uint8_t t = ip[hlen];
        // Only ICMP types 0, 8 and 13 to 18 get an error, so one error never causes another.
        if (t > 18 || (t >= 1 && t <= 7) || (t >= 9 && t <= 12)) return;
    }
    // A minimal quote is the header plus 8 bytes; otherwise the whole datagram is quoted, capped
    // so that 20 + 8 + 548 comes to 576.
    uint32_t quote = minimal ? hlen + 8 : rd16(ip + 2);
    if (!minimal && quote > 548) quote = 548;
    if (quote > m->len) quote = m->len;

    pkt_buf* e = pkt_new_room();
    if (!e) return;
    uint8_t* h = e->data;
    uint8_t* icmp = h + 20;
    std::memset(h, 0, 28);
    icmp[0] = type;
    icmp[1] = code;
    std::memcpy(icmp + 8, ip, quote);
    wr16(icmp + 2, stack_checksum(icmp, 8 + quote));
    e->len = 28 + quote;
    h[0] = 0x45;
    h[1] = static_cast<uint8_t>((ip[1] & 0x1E) | 0xC0);
    h[8] = 255;
    h[9] = 1;
    wraddr(h + 12, s->gateway);
    // The error goes from the gateway back to the original source, and stack_ip_output fills in
    // the length, identification and checksum.
    std::memcpy(h + 16, ip + 12, 4);
    s->stats.icmp_errors_sent++;
    stack_ip_output(nullptr, e);
}

void stack_icmp_unreach(pkt_buf* m) {
    stack_instance* s = g_stack;
    if (m->len < 20) return;
    uint32_t dst = rdaddr(m->data + 16);
    uint8_t code = 0;
    // Code 3 is used for the gateway itself, 1 for another address inside the local network, and 0
    // for anything beyond it; the mask is applied in host order.
    if (dst == s->gateway)
        code = 3;
    else if ((addr_host(dst) & s->netmask) == addr_host(s->network))
        code = 1;
    stack_icmp_error(m, 3, code, false);
}
