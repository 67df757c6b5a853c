// Ethernet framing and ARP. The stack answers ARP requests for the gateway and
// every alias from one MAC; it never asks, and keeps no ARP cache: every frame
// goes to the PC's adapter, whose MAC it learns from its requests.
#include <cstring>
#include <new>

#include "relay/stack/stack_impl.h"

namespace {
constexpr size_t ETH_HLEN = 14;
constexpr size_t ARP_FRAME_LEN = ETH_HLEN + 28;

bool is_gateway(uint32_t addr) {
    stack_instance* s = g_stack;
    uint32_t h = addr_host(addr);
    return (h & s->netmask) == addr_host(s->network) && (h & ~s->netmask) == 1;
}
}  // namespace

namespace {
void frame_input(const uint8_t* frame, size_t len, uint32_t pkt_flags) {
    if (len < ETH_HLEN || !g_stack) return;
    uint16_t type = rd16(frame + 12);
    if (type == 0x0806) {
        stack_arp_input(frame, len);
        return;
    }
    if (type != 0x0800) return;
    stack_clock();
    pkt_buf* m = pkt_new();
    if (!m) return;
    if (!pkt_grow(m, static_cast<uint32_t>(len + 2))) {
        pkt_free(m);
        return;
    }
    // Two bytes of slack put the IP header on a 4-byte boundary; the Ethernet
    // header stays in front of it for the ICMP error rules.
    std::memcpy(m->data + 2, frame, len);
    m->len = static_cast<uint32_t>(len + 2);
    m->data += 2 + ETH_HLEN;
    m->len -= 2 + ETH_HLEN;
    m->flags |= PKT_ETH | pkt_flags;
    stack_ip_input(m);
}
}  // namespace

void stack_frame_input(const uint8_t* frame, size_t len) { frame_input(frame, len, 0); }
void stack_frame_input_trusted(const uint8_t* frame, size_t len) { frame_input(frame, len, PKT_CSUM_TRUSTED); }

void stack_arp_input(const uint8_t* frame, size_t len) {
    stack_instance* s = g_stack;
    // The ARP body must be all there before any of it is read.
    if (len < ARP_FRAME_LEN) {
        s->stats.arp_short++;
        return;
    }
    const uint8_t* arp = frame + ETH_HLEN;
    if (rd16(arp + 6) != 1) return;  // requests only
    uint32_t target = rdaddr(arp + 24);
    if (!stack_is_alias(target) && !is_gateway(target)) return;
    stack_set_client_mac(frame + 6);

    uint8_t* reply = tx_frame_new();
    if (!reply) return;
    std::memcpy(reply, frame + 6, 6);
    std::memcpy(reply + 6, STACK_GATEWAY_MAC, 6);
    wr16(reply + 12, 0x0806);
    uint8_t* r = reply + ETH_HLEN;
    wr16(r, 1);
    wr16(r + 2, 0x0800);
    r[4] = 6;
    r[5] = 4;
    wr16(r + 6, 2);
    std::memcpy(r + 8, STACK_GATEWAY_MAC, 6);
    wraddr(r + 14, target);
    std::memcpy(r + 18, arp + 8, 6);   // sender MAC of the request
    std::memcpy(r + 24, arp + 14, 4);  // sender IP of the request
    std::memset(reply + ARP_FRAME_LEN, 0, 60 - ARP_FRAME_LEN);  // Ethernet's minimum frame
    tx_queue_push_eth(reply, 60);
}

void stack_eth_output(const uint8_t* ip, size_t len) {
    stack_instance* s = g_stack;
    if (len + ETH_HLEN > TX_FRAME_CAP) {
        uint8_t* frame = new (std::nothrow) uint8_t[len + ETH_HLEN];
        if (!frame) return;
        stack_get_client_mac(frame);
        std::memcpy(frame + 6, STACK_GATEWAY_MAC, 6);
        wr16(frame + 12, 0x0800);
        std::memcpy(frame + ETH_HLEN, ip, len);
        tx_queue_push(s->sink_cookie, frame, len + ETH_HLEN);
        return;
    }
    uint8_t* frame = tx_frame_new();
    if (!frame) return;
    std::memcpy(frame + 6, STACK_GATEWAY_MAC, 6);
    wr16(frame + 12, 0x0800);
    std::memcpy(frame + ETH_HLEN, ip, len);
    size_t flen = len + ETH_HLEN;
    if (flen < 60) {
        std::memset(frame + flen, 0, 60 - flen);
        flen = 60;
    }
    tx_queue_push_eth(frame, flen);
}
