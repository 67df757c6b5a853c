// The DHCP server: one lease, 10.127.128.130, for the first adapter MAC that
// asks, until it releases it. No router, DNS or other options are offered.
#include <cstring>

#include "relay/stack/stack_impl.h"

namespace {
constexpr size_t BOOTP_FIXED = 236;  // up to and without the magic cookie
constexpr size_t BOOTP_REPLY = 548;
constexpr size_t OPTIONS_END = BOOTP_FIXED + 312;
constexpr uint32_t DHCP_COOKIE = 0x63825363;

enum { DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5, DHCPNAK = 6, DHCPRELEASE = 7 };

struct dhcp_request {
    int type;
    bool has_requested;
    uint32_t requested;
};

// Reads the message type and the requested address. The walk stays inside
// both the options area and the bytes actually received.
dhcp_request stack_dhcp_parse(const uint8_t* b, size_t len) {
    dhcp_request r{};
    if (len < BOOTP_FIXED + 4 || rd32(b + BOOTP_FIXED) != DHCP_COOKIE) return r;
    size_t end = len < OPTIONS_END ? len : OPTIONS_END;
    size_t p = BOOTP_FIXED + 4;
    while (p < end) {
        uint8_t code = b[p];
        if (code == 0) {
            p++;
            continue;
        }
        if (code == 255 || p + 2 > end) break;
        size_t olen = b[p + 1];
        if (p + 2 + olen > end) break;
        if (code == 53 && olen >= 1) r.type = b[p + 2];
        if (code == 50 && olen >= 4) {
            r.has_requested = true;
            r.requested = rdaddr(b + p + 2);
        }
        p += 2 + olen;
    }
    return r;
}

// The lease: the second address of the stack's network.
uint32_t lease_of(const stack_instance* s) { return addr_net(addr_host(s->network) | 2); }

uint8_t* put_option(uint8_t* p, uint8_t code, const void* value, uint8_t len) {
    p[0] = code;
    p[1] = len;
    std::memcpy(p + 2, value, len);
    return p + 2 + len;
}
}  // namespace

void stack_dhcp_input(const uint8_t* b, size_t len) {
    stack_instance* s = g_stack;
    if (len < BOOTP_FIXED || b[0] != 1) return;
    dhcp_request req = stack_dhcp_parse(b, len);
    if (req.type == 0) req.type = DHCPREQUEST;
    const uint32_t lease = lease_of(s);
    if (req.type == DHCPRELEASE) {
        if (rdaddr(b + 12) == lease) {
            s->dhcp_lease.allocated = 0;
            std::memset(s->dhcp_lease.mac, 0, 6);
        }
        return;
    }
    if (req.type != DHCPDISCOVER && req.type != DHCPREQUEST) return;

    const uint8_t* chaddr = b + 28;
    stack_set_client_mac(chaddr);
    if (s->dhcp_lease.allocated) {
        if (std::memcmp(s->dhcp_lease.mac, chaddr, 6) != 0) return;
    } else {
        s->dhcp_lease.allocated = 1;
        std::memcpy(s->dhcp_lease.mac, chaddr, 6);
    }

    int answer = DHCPOFFER;
    if (req.type == DHCPREQUEST) answer = req.has_requested && req.requested != lease ? DHCPNAK : DHCPACK;

    pkt_buf* m = pkt_new_room();
    if (!m) return;
    // Room for the IP and UDP headers stays in front of the body.
    m->data += 28;
    uint8_t* r = m->data;
    std::memset(r, 0, BOOTP_REPLY);
    r[0] = 2;
    r[1] = 1;
    r[2] = 6;
    std::memcpy(r + 4, b + 4, 4);
    wraddr(r + 16, lease);
    wraddr(r + 20, s->gateway);
    std::memcpy(r + 28, chaddr, 6);
    wr32(r + BOOTP_FIXED, DHCP_COOKIE);
    uint8_t* p = r + BOOTP_FIXED + 4;
    uint8_t type = static_cast<uint8_t>(answer);
    p = put_option(p, 53, &type, 1);
    p = put_option(p, 54, &s->gateway, 4);
    if (answer != DHCPNAK) {
        uint8_t mask[4], secs[4];
        wr32(mask, s->netmask);
        wr32(secs, DHCP_LEASE_SECONDS);
        p = put_option(p, 1, mask, 4);
        p = put_option(p, 51, secs, 4);
    }
    *p = 255;
    m->len = BOOTP_REPLY;
    stack_addr src{2, port_net(67), s->gateway};
    stack_addr dst{2, port_net(68), 0xFFFFFFFFu};
    stack_udp_output(nullptr, m, src, dst, 0x10);
}

void stack_lease(uint32_t* address, uint32_t* mask) {
    stack_instance* s = g_stack;
    *address = s ? lease_of(s) : 0;
    *mask = s ? addr_net(s->netmask) : 0;
}
