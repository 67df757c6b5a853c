// Server relays: the site asks for a TCP connection to a server on the PC
// (type 12). The connection comes into the virtual LAN from the relay's
// source address, which becomes a stack alias, through a listener the stack
// glue opens for that source and the PC's address; once connected, the
// channel carries data like any other.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/sockets.h"
#include "core/ui_addr.h"
#include "platform/errors.h"
#include "relay/datapath.h"

namespace {

// Results of a server-relay request.
enum : uint8_t { SR_CONNECTED = 0, SR_CONNECT_FAILED = 1, SR_NO_RELAY = 2, SR_MALFORMED = 3, SR_TOO_MANY = 4 };

int answer(zez_state* z, uint8_t result, const uint8_t request_id[4], uint16_t channel = 0) {
    return zez_send_frame(&z->tx, ZEZ_T_SERVER_OPEN, result, channel, request_id, 4);
}

relay_record* server_relay(zez_state* z, uint32_t id) {
    if (relay_record* r = relay_by_id(&z->relays, RELAY_LIST_SERVER_TCP, id)) return r;
    relay_record* r = relay_by_id(&z->relays, RELAY_LIST_DEVICE_TCP, id);
    return r && (r->wire_flags & RELAY_WF_FTP) ? r : nullptr;
}

// The connection's source must be a stack alias: one of ours that is no
// longer there cannot be bound (the connect goes on and is refused).
void source_alias(zez_state* z, uint32_t src) {
    constexpr int ADDRESS_NOT_AVAILABLE = 10049;
    auto& list = z->server_aliases;
    if (z->stack->is_alias(src)) return;
    char a[INET_ADDRSTRLEN];
    if (std::find(list.begin(), list.end(), src) != list.end()) {
        log_at_level(4, "Failed to bind tcp server socket on %s (%d)", ipv4_text(src, a), ADDRESS_NOT_AVAILABLE);
        return;
    }
    z->stack->add_alias(src);
    list.push_back(src);
    log_info("Add IP Alias %s", ipv4_text(src, a));
}

// A socket connecting to the glue's listener for src -> dst; invalid when it
// could not start.
plat_socket_t connect_through_stack(zez_state* z, const stack_addr& src, const stack_addr& dst) {
    int port = z->stack->listen(src, dst);
    if (port < 0) return PLAT_INVALID_SOCKET;
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return PLAT_INVALID_SOCKET;
    int on = 1, rcvbuf = 65536;
    w32_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_REUSEADDR, &on, sizeof on);
    w32_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = uint16_t(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ios_connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 && !ios_would_block()) {
        w32_closesocket(s);
        return PLAT_INVALID_SOCKET;
    }
    return s;
}

}  // namespace

void server_relay_open(zez_state* z, const uint8_t* p, size_t len) {
    if (len <= 9) return;
    wire_reader r(p, len);
    const uint8_t* request_id = r.bytes(4);
    uint32_t id = r.le32();
    const uint8_t* d = r.addr_record();
    const uint8_t* s = r.addr_record();
    stack_addr dst{AF_INET, 0, 0}, src{AF_INET, 0, 0};
    if (!d || !s || !ui_addr_ipv4(d, &dst.addr, &dst.port) || !ui_addr_ipv4(s, &src.addr, &src.port)) {
        answer(z, SR_MALFORMED, request_id);
        return;
    }
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    if (z->free_slots.empty()) {
        log_error("Too many connections.  Reject server relay for %s => %s", ui_addr_text(s), ui_addr_text(d));
        answer(z, SR_TOO_MANY, request_id);
        return;
    }
    relay_record* rel = server_relay(z, id);
    if (!rel) {
        log_error("No server relay %u for %s => %s", id, ui_addr_text(s), ui_addr_text(d));
        answer(z, SR_NO_RELAY, request_id);
        return;
    }
    dst.addr = z->host_addr;
    source_alias(z, src.addr);
    int slot = z->free_slots.front();
    zez_channel& ch = z->channels[slot];
    if (rel->verbose())
        log_info("%lu.%d: open server relay %s => %s", (unsigned long)rel->relay_id, ch.id & 0xff,
                 ipv4_text(src.addr, a), ipv4_text(dst.addr, b));
    plat_socket_t sock = connect_through_stack(z, src, dst);
    if (sock == PLAT_INVALID_SOCKET) {
        log_error("Cannot connect to %s: err=%d", ipv4_text(dst.addr, b), plat_last_error());
        rel->count.failed++;
        answer(z, SR_CONNECT_FAILED, request_id);
        return;
    }
    z->free_slots.pop_front();
    ch.relay = rel;
    ch.state = CH_CONNECTING;
    ch.src = src;
    ch.dst = dst;
    std::memcpy(ch.request_id, request_id, 4);
    rel->open_channels++;
    ios_register(&ch.ios, sock, IOS_CONNECTING);
}

int server_relay_connected(zez_state* z, zez_channel* ch, int error) {
    relay_record* rel = ch->relay;
    if (error) {
        log_error("Connect failed (%d)", error);
        rel->count.failed++;
        answer(z, SR_CONNECT_FAILED, ch->request_id, ch->id);
        channel_close(z, ch, false);
        return 0;
    }
    rel->count.opened++;
    ch->state = CH_BOUND;
    ios_set_type(&ch->ios, IOS_STREAM);
    ch->ios.class_bits = ZEZ_CHANNEL_CLASSES;
    if (rel->verbose()) log_info("%lu.%d: connected", (unsigned long)rel->relay_id, ch->id & 0xff);
    return answer(z, SR_CONNECTED, ch->request_id, ch->id) != 0;
}

void server_aliases_release(zez_state* z) {
    for (uint32_t a : z->server_aliases) z->stack->del_alias(a);
    z->server_aliases.clear();
}
