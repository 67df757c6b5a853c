// UDP: datagrams to port 67 go to the DHCP server; every other datagram
// belongs to a flow, which exists only while its destination lies in a range
// the relay driver registered. Flow payload is queued for the relay driver;
// replies come back as raw IPv4 and never pass here.
#include <cstring>

#include "relay/stack/stack_impl.h"

// Unlinks the flow, drops its last saved datagram, and releases the socket.
void stack_udp_detach(stack_sock* so) {
    stack_instance* s = g_stack;
    sock_unlink(&s->udp_head, &s->udp_last, so);
    pkt_free(so->saved);
    so->saved = nullptr;
    sock_release(so);
}

int stack_udp_attach(stack_sock* so) {
    stack_instance* s = g_stack;
    // Flows outside the relay driver's ranges are refused; the caller then sends ICMP unreachable.
    if (!relay_in_range(so)) return -1;
    sock_link(&s->udp_head, so);
    // The newly attached flow becomes udp_last, which sock_lookup is also given.
    s->udp_last = so;
    return 0;
}

void stack_udp_input(pkt_buf* m, uint32_t hlen) {
    stack_instance* s = g_stack;
    s->stats.udp_received++;
    uint8_t* ip = m->data;
    uint32_t payload = m->len - hlen;
    uint8_t* udp = ip + hlen;
    // The length field is read only once 8 header bytes exist. It must lie between 8 and the bytes
    // received.
    uint32_t ulen = payload >= 8 ? rd16(udp + 4) : 0;
    if (payload < 8 || ulen > payload || ulen < 8) {
        s->stats.udp_bad++;
        pkt_free(m);
        return;
    }
    // Bytes beyond the UDP length are dropped.
    m->len = hlen + ulen;
    uint32_t src = rdaddr(ip + 12), dst = rdaddr(ip + 16);
    // A zero checksum field means the sender computed none, so verification is skipped, as it is
    // for packets flagged as already checked.
    if (rd16(udp + 6) != 0 && !(m->flags & PKT_CSUM_TRUSTED) && cksum_fold(cksum_add(pseudo_sum(src, dst, 17, ulen), udp, ulen)) != 0) {
        s->stats.udp_bad++;
        pkt_free(m);
        return;
    }
    uint16_t sport, dport;
    std::memcpy(&sport, udp, 2);
    std::memcpy(&dport, udp + 2, 2);
    if (port_host(dport) == 67) {
        stack_dhcp_input(udp + 8, ulen - 8);
        pkt_free(m);
        return;
    }
    stack_sock* so = sock_lookup(s->udp_head, &s->udp_last, dst, dport, src, sport);
    if (!so) {
        so = sock_new();
        if (!so) {
            pkt_free(m);
            return;
        }
        so->kind = SOCK_UDP_FLOW;
        so->tos = ip[1];
        so->faddr = dst;
        so->fport = dport;
        so->gaddr = src;
        so->gport = sport;
        // A refused flow is answered with ICMP unreachable, built from m before m is freed.
        if (stack_udp_attach(so) != 0) {
            stack_icmp_unreach(m);
            sock_release(so);
            pkt_free(m);
            return;
        }
    }
    relay_enqueue(so, udp + 8, ulen - 8);
    // Each datagram pushes the flow's expiry forward.
    so->expire_ms = stack_clock() + UDP_FLOW_LIFETIME_MS;
    so->state |= SS_CONNECTED;
    pkt_free(so->saved);
    // Only the most recent datagram is kept; the socket owns it until the next one arrives or the
    // flow detaches.
    so->saved = m;
}

int stack_udp_output(stack_sock* so, pkt_buf* m, const stack_addr& src, const stack_addr& dst, uint8_t tos) {
    // The caller must leave 28 bytes of headroom before the payload for the IP and UDP headers.
    m->data -= 28;
    m->len += 28;
    uint8_t* ip = m->data;
    uint8_t* udp = ip + 20;
    std::memset(ip, 0, 28);
    ip[1] = tos;
    ip[8] = 64;
    ip[9] = 17;
    wraddr(ip + 12, src.addr);
    wraddr(ip + 16, dst.addr);
    uint32_t ulen = m->len - 20;
    std::memcpy(udp, &src.port, 2);
    std::memcpy(udp + 2, &dst.port, 2);
    wr16(udp + 4, static_cast<uint16_t>(ulen));
    uint16_t sum = cksum_fold(cksum_add(pseudo_sum(src.addr, dst.addr, 17, ulen), udp, ulen));
    // A computed zero is sent as 0xFFFF, because zero in this field means no checksum.
    wr16(udp + 6, sum == 0 ? 0xFFFF : sum);
    return stack_ip_output(so, m);
}
