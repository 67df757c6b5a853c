// Relayed ping between the stack's ping mailbox and type-16 frames.
#include "relay/ping.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"

namespace {

constexpr size_t PING_MAX = 1528;
constexpr size_t PING_ROUTES = 64;
constexpr uint32_t ALL_ONES = 0xffffffffu;
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
// Errors that name the datagram they are about: its IPv4 header and at
// least the first 8 bytes behind it follow their own 8-byte header.
constexpr uint8_t ICMP_ERRORS[] = {3 /* unreachable */, 11 /* time exceeded */, 12 /* parameter problem */};
constexpr size_t ICMP_HEAD = 8;
constexpr size_t QUOTED_PAYLOAD = 8;

// The fields of an IPv4 packet that carries at least an ICMP header, or
// false; len is cut to the packet's total length.
struct ip_view {
    size_t hlen;
    size_t len;
    uint32_t src;
    uint32_t dst;
    uint8_t icmp_type;
    uint16_t icmp_id;
};

bool view_packet(const uint8_t* p, size_t len, ip_view* v) {
    wire_reader r(p, len);
    uint8_t vhl = r.u8();
    r.skip(1);
    size_t total = r.be16();
    r.skip(8);
    v->src = r.raw32();
    v->dst = r.raw32();
    v->hlen = size_t(vhl & 0x0f) * 4;
    if (!r.ok || (vhl >> 4) != 4 || v->hlen < 20 || total > len || total < v->hlen + 8) return false;
    v->len = total;
    wire_reader icmp(p + v->hlen, total - v->hlen);
    v->icmp_type = icmp.u8();
    icmp.skip(3);
    v->icmp_id = icmp.be16();
    return icmp.ok;
}

bool is_error(uint8_t type) {
    return std::find(std::begin(ICMP_ERRORS), std::end(ICMP_ERRORS), type) != std::end(ICMP_ERRORS);
}

// The echo request an ICMP error quotes: where its header is, its addresses
// and its ICMP id; false when the quote is no whole echo request header.
struct quoted_echo {
    size_t at;
    size_t hlen;
    uint32_t src;
    uint32_t dst;
    uint16_t id;
};

bool quoted_request(const uint8_t* p, const ip_view& v, quoted_echo* q) {
    q->at = v.hlen + ICMP_HEAD;
    wire_reader r(p + q->at, v.len - q->at);
    uint8_t vhl = r.u8();
    r.skip(11);
    q->src = r.raw32();
    q->dst = r.raw32();
    q->hlen = size_t(vhl & 0x0f) * 4;
    if (!r.ok || (vhl >> 4) != 4 || q->hlen < 20 || q->at + q->hlen + QUOTED_PAYLOAD > v.len) return false;
    wire_reader icmp(p + q->at + q->hlen, QUOTED_PAYLOAD);
    uint8_t type = icmp.u8();
    icmp.skip(3);
    q->id = icmp.be16();
    return icmp.ok && type == ICMP_ECHO_REQUEST;
}

void put_checksums(uint8_t* p, size_t hlen, size_t len) {
    memset(p + 10, 0, 2);
    uint16_t sum = ping_checksum(p, hlen);
    memcpy(p + 10, &sum, 2);
    memset(p + hlen + 2, 0, 2);
    sum = ping_checksum(p + hlen, len - hlen);
    memcpy(p + hlen + 2, &sum, 2);
}

// The first active relay whose address range holds addr, TCP ranges first;
// *bc tells whether addr is that relay's (a subnet's) directed broadcast.
relay_record* ping_relay_find(zez_state* z, uint32_t addr, bool* bc) {
    uint32_t host = ntohl(addr);
    for (const auto* list : {&z->relays.tcp_ranges, &z->relays.udp_ranges})
        for (const auto& e : *list)
            if (e.relay->active() && host >= e.first && host <= e.last) {
                *bc = e.relay->broadcast && addr == e.relay->broadcast;
                return e.relay;
            }
    return nullptr;
}

void remember(zez_state* z, const zez_state::ping_route& route) {
    auto& rs = z->ping_routes;
    std::erase_if(rs, [&](const auto& r) { return r.site_addr == route.site_addr && r.icmp_id == route.icmp_id; });
    if (rs.size() >= PING_ROUTES) rs.erase(rs.begin());
    rs.push_back(route);
}

const zez_state::ping_route* route_of(const zez_state* z, uint32_t src, uint16_t id) {
    for (auto it = z->ping_routes.rbegin(); it != z->ping_routes.rend(); ++it)
        if (it->icmp_id == id && (it->site_addr == src || it->site_addr == ALL_ONES)) return &*it;
    return nullptr;
}

int icmp_listener_recv(ios_sock* rec, int) {
    auto* l = reinterpret_cast<zez_state::icmp_listener*>(rec);
    size_t len;
    while (uint8_t* p = ping_mailbox_pop(rec, &len)) {
        if (len <= PING_MAX) ping_relay(l->drv, p, len);
        delete[] p;
    }
    return 0;
}

}  // namespace

void icmp_listener_start(zez_state* z) {
    icmp_listener_stop(z);
    z->icmp.drv = z;
    z->icmp.ios.flags = IOS_MAILBOX_REC;
    ios_init(&z->icmp.ios, icmp_listener_recv, nullptr, nullptr);
    ios_register(&z->icmp.ios, PLAT_INVALID_SOCKET, IOS_MAILBOX);
    ping_mailbox_register(&z->icmp.ios);
    z->icmp_on = true;
    log_info("icmp echo listener started");
}

void icmp_listener_stop(zez_state* z) {
    z->icmp_on = false;
    if (z->icmp.ios.type != IOS_NONE) ios_unregister(&z->icmp.ios);
}

void ping_relay(zez_state* z, const uint8_t* packet, size_t len) {
    ip_view v;
    if (!view_packet(packet, len, &v)) return;
    std::vector<uint8_t> p(packet, packet + v.len);
    bool bc = v.dst == ALL_ONES;
    uint32_t to = v.dst;
    zez_state::ping_route route{v.dst, v.icmp_id, v.dst, v.src};
    if (!bc) {
        if (std::find(z->server_aliases.begin(), z->server_aliases.end(), v.dst) != z->server_aliases.end()) return;
        relay_record* rel = ping_relay_find(z, v.dst, &bc);
        if (!rel) return;
        if (v.dst != rel->given_addr && !(rel->state & RELAY_SUBNET)) {
            to = route.site_addr = rel->given_addr;
            memcpy(p.data() + 16, &rel->given_addr, 4);
            put_checksums(p.data(), v.hlen, v.len);
        }
    }
    // Every host a broadcast reaches may answer it.
    if (bc) route.site_addr = ALL_ONES;
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    log_info("Ping%s %s -> %s", bc ? "/bc" : "", ipv4_text(v.src, a), ipv4_text(to, b));
    remember(z, route);
    zez_frame f;
    f.type = ZEZ_T_PING;
    f.op = bc ? 1 : 0;
    f.length = uint16_t(p.size());
    zez_send_link(&z->tx, f, p.data());
}

// An error about a relayed request: the route of the request it quotes, whose
// addresses become those the PC used, so the pinger knows its own request.
const zez_state::ping_route* error_route(const zez_state* z, uint8_t* p, const ip_view& v) {
    quoted_echo q;
    if (!quoted_request(p, v, &q)) return nullptr;
    const zez_state::ping_route* route = route_of(z, q.dst, q.id);
    if (!route) return nullptr;
    uint8_t* quoted = p + q.at;
    memcpy(quoted + 12, &route->lan_src, 4);
    if (q.dst == route->site_addr) memcpy(quoted + 16, &route->lan_addr, 4);
    memset(quoted + 10, 0, 2);
    uint16_t sum = ping_checksum(quoted, q.hlen);
    memcpy(quoted + 10, &sum, 2);
    return route;
}

void ping_reply(zez_state* z, const uint8_t* packet, size_t len) {
    ip_view v;
    if (!view_packet(packet, len, &v)) return;
    std::vector<uint8_t> p(packet, packet + v.len);
    const zez_state::ping_route* route = v.icmp_type == ICMP_ECHO_REPLY ? route_of(z, v.src, v.icmp_id)
                                         : is_error(v.icmp_type)        ? error_route(z, p.data(), v)
                                                                        : nullptr;
    if (!route) return;
    memcpy(p.data() + 16, &route->lan_src, 4);
    if (v.src == route->site_addr && route->lan_addr != route->site_addr) memcpy(p.data() + 12, &route->lan_addr, 4);
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    uint32_t src;
    memcpy(&src, p.data() + 12, 4);
    log_info("Pong from %s -> %s", ipv4_text(src, a), ipv4_text(route->lan_src, b));
    icmp_send_to_lan(z, p.data(), p.size());
}

uint16_t ping_checksum(const uint8_t* data, size_t len) { return ip_cksum_final(ip_cksum_add(data, len, 0)); }

int icmp_send_to_lan(zez_state* z, uint8_t* packet, size_t len) {
    ip_view v;
    if (!z->icmp_on || !view_packet(packet, len, &v)) return -1;
    put_checksums(packet, v.hlen, v.len);
    stack_piece piece{packet, v.len};
    return z->stack->send_ip(&piece, 1);
}
