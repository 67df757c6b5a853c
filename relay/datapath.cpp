// TCP channels of the datapath: SYN to open request, the site's answer, the
// redirected connection, data both ways, flow control and closing.
#include <arpa/inet.h>
#include <cstring>

#include "platform/errors.h"
#include "core/addr.h"
#include "core/log.h"
#include "core/sendq.h"
#include "core/sockets.h"
#include "relay/adapters.h"
#include "relay/datapath.h"

namespace {

// Compares both addresses and both ports; callers compare the hash first as a cheap filter.
bool same_tuple(const syn_info& a, const zez_channel& ch) {
    return a.src.addr == ch.src.addr && a.src.port == ch.src.port && a.dst.addr == ch.dst.addr &&
           a.dst.port == ch.dst.port;
}

bool same_syn(const syn_info& a, const syn_info& b) {
    return a.src.addr == b.src.addr && a.src.port == b.src.port && a.dst.addr == b.dst.addr && a.dst.port == b.dst.port;
}

// Both waiting states may still hold a pending SYN id and queued site data: OPENING waits for the
// site's answer, OPEN for the redirected connection.
bool waiting(const zez_channel& ch) { return ch.state == CH_OPENING || ch.state == CH_OPEN; }

// A channel's pending SYN gets its verdict, once.
void answer_pending(zez_state* z, uint32_t* syn_id, int v) {
    // A zero id marks no pending SYN, so each SYN is answered at most once.
    if (*syn_id == 0) return;
    relay_syn_answer(z, *syn_id, v);
    *syn_id = 0;
}

// The relay counters are never taken below zero.
void shrink(uint16_t* n) {
    if (*n) (*n)--;
}

int channel_io(ios_sock* rec, int error);
void zez_send_flow(ios_sock* rec, int drained);

// A SYN whose tuple already has a waiting channel is a retransmission and gets DROP.
zez_channel* find_waiting(zez_state* z, uint32_t hash, const syn_info& syn) {
    for (auto& ch : z->channels)
        if (waiting(ch) && ch.hash == hash && same_tuple(syn, ch)) return &ch;
    return nullptr;
}

// Looks both at this relay's live channels and at its SYN backlog, so a SYN already open or queued
// is not opened twice.
bool relay_has_syn(zez_state* z, const relay_record* rel, uint32_t hash, const syn_info& syn) {
    for (auto& ch : z->channels)
        if (ch.state != CH_FREE && ch.relay == rel && ch.hash == hash && same_tuple(syn, ch)) return true;
    for (const auto& b : rel->syn_backlog)
        if (same_syn(b, syn)) return true;
    return false;
}

int relay_open_request(zez_state* z, relay_record* rel, const syn_info& syn, uint32_t hash) {
    // The slot stays in free_slots until the open frame is sent; when that send fails the SYN is
    // dropped, the slot stays free and -1 returns. Callers must make sure a slot is free.
    int slot = z->free_slots.front();
    zez_channel& ch = z->channels[slot];
    // Payload of 20 bytes: the relay id (4, little-endian), then the destination mapped to the
    // site's address and the source, each address with its port in 8 bytes.
    uint8_t payload[4 + 2 * 8];
    wire_writer w(payload, sizeof payload);
    w.le32(rel->relay_id);
    w.ipv4_addr(relay_map_to_site(rel, syn.dst.addr), syn.dst.port);
    w.ipv4_addr(syn.src.addr, syn.src.port);
    if (zez_send_frame(&z->tx, ZEZ_T_OPEN, 0, ch.id, payload, w.pos) != 0) {
        relay_syn_answer(z, syn.id, SYN_DROP);
        return -1;
    }
    z->free_slots.pop_front();
    ch.src = syn.src;
    ch.dst = syn.dst;
    // The site is paused right away; bind_channel resumes it once the program's connection is
    // bound, and data that arrives before then is queued in the channel.
    zez_send_frame(&z->tx, ZEZ_T_CONTROL, ZEZ_CTL_PAUSE, ch.id);
    rel->pending_opens++;
    rel->open_channels++;
    ch.relay = rel;
    ch.syn_id = syn.id;
    ch.hash = hash;
    ch.state = CH_OPENING;
    ch.swept = false;
    return 0;
}

void bind_channel(zez_state* z, zez_channel* ch, plat_socket_t s) {
    // BOUND is set before the adapter is attached and before the site is resumed, so data that
    // arrives afterwards is written to the socket rather than queued.
    plat_socket_set_inherit(s, false);
    // The accepted socket has the listener's blocking mode; a blocking send
    // to a program that stopped reading would stall every other channel.
    // Non-blocking, its backlog queues and pauses the site instead.
    unsigned long nb = 1;
    w32_ioctlsocket(s, PLAT_FIONBIO, &nb);
    ch->state = CH_BOUND;
    codesys_attach(ch);
    zez_send_frame(&z->tx, ZEZ_T_CONTROL, ZEZ_CTL_RESUME, ch->id);
    ios_register(&ch->ios, s, IOS_STREAM);
    ch->ios.class_bits = ZEZ_CHANNEL_CLASSES;
    // Data queued while the channel waited goes out first; swapping it out empties the channel's
    // buffer, and a failed write closes the channel with notice.
    if (!ch->queued.empty()) {
        std::string q;
        q.swap(ch->queued);
        if (ios_write(&ch->ios, q.data(), q.size()) != IOS_OK) channel_close(z, ch, true);
    }
}

int channel_io(ios_sock* rec, int error) {
    auto* ch = reinterpret_cast<zez_channel*>(rec);
    zez_state* z = ch->drv;
    // For a connecting server relay channel the event is the end of its connect.
    if (ch->state == CH_CONNECTING) return server_relay_connected(z, ch, error);
    uint8_t buf[ZEZ_MAX_DATA];
    int n = w32_recv(rec->socket, buf, sizeof buf, 0);
    // A zero read means the program closed its end; a read error other than would-block ends the
    // channel the same way.
    if (n <= 0) {
        if (n < 0 && ios_would_block()) return 0;
        channel_close(z, ch, true);
        return 0;
    }
    relay_record* rel = ch->relay;
    rel->count.packets_sent++;
    rel->count.bytes_sent += uint64_t(n);
    // Each read goes to the site as one frame, through the CODESYS adapter when the channel has
    // one; the relay counts it as sent.
    int sent = ch->codesys ? codesys_channel_in(z, ch, buf, size_t(n))
                           : zez_send_frame(&z->tx, ZEZ_T_DATA, 0, ch->id, buf, size_t(n));
    if (sent != 0) {
        log_error("%lu.%d: Deliver output failed", (unsigned long)rel->relay_id, ch->id & 0xff);
        return 1;
    }
    return 0;
}

void zez_send_flow(ios_sock* rec, int drained) {
    auto* ch = reinterpret_cast<zez_channel*>(rec);
    // Called by the event loop as the socket's backlog starts or drains: the site is paused while
    // the program lags and resumed afterwards.
    zez_send_frame(&ch->drv->tx, ZEZ_T_CONTROL, drained ? ZEZ_CTL_RESUME : ZEZ_CTL_PAUSE, ch->id);
}

}  // namespace

// ---------------------------------------------------------------- state record

zez_state::zez_state() {
    for (int i = 0; i < ZEZ_SLOTS; i++) {
        zez_channel& ch = channels[i];
        ios_init(&ch.ios, channel_io, zez_send_flow, nullptr);
        ch.drv = this;
        // The low byte of each id is its slot, which channel_lookup relies on; the rest is a
        // generation that zez_next_id advances when the channel closes.
        ch.id = uint16_t(ZEZ_FIRST_GENERATION | i);
        free_slots.push_back(i);
        udp[i].id = uint16_t(ZEZ_FIRST_GENERATION | i);
    }
    reassembly.resize(65536);
}

zez_state::~zez_state() {
    // Every adapter is freed before any socket is unregistered.
    for (auto& ch : channels) codesys_detach(&ch);
    for (auto& ch : channels)
        if (ch.ios.type != IOS_NONE) ios_unregister(&ch.ios);
    if (icmp.ios.type != IOS_NONE) ios_unregister(&icmp.ios);
    if (listener != PLAT_INVALID_SOCKET) w32_closesocket(listener);
}

// ---------------------------------------------------------------- SYNs

void relay_syn_answer(zez_state* z, uint32_t id, int verdict) { z->stack->syn_verdict(id, verdict); }

uint32_t syn_hash(const syn_info& s) {
    // The source port goes in the high half and the destination port in the low half; a hash that
    // comes out 0 is replaced by the source port.
    uint32_t h = s.src.addr ^ (uint32_t(s.src.port) << 16 | s.dst.port) ^ s.dst.addr;
    return h ? h : s.src.port;
}

int syn_poll(zez_state* z) {
    syn_info syn;
    while (z->stack->syn_dequeue(&syn)) relay_on_syn(z, syn);
    return 0;
}

void relay_on_syn(zez_state* z, const syn_info& syn) {
    uint32_t hash = syn_hash(syn);
    if (find_waiting(z, hash, syn)) return relay_syn_answer(z, syn.id, SYN_DROP);
    // The port is passed in host order.
    relay_record* rel = relay_find_target(&z->relays, false, syn.dst.addr, ntohs(syn.dst.port));
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    if (!rel) {
        // With no relay, a SYN to the gateway's own address gets CONT and is left to the stack;
        // any other target is logged and rejected.
        bool gateway = syn.dst.addr == z->gateway;
        if (!gateway) log_info("Unknown tcp target %s:%u", ipv4_text(syn.dst.addr, a), ntohs(syn.dst.port));
        return relay_syn_answer(z, syn.id, gateway ? SYN_CONT : SYN_REJECT);
    }
    if (relay_has_syn(z, rel, hash, syn)) return relay_syn_answer(z, syn.id, SYN_DROP);
    if (rel->verbose())
        log_info("tcp syn: %s:%u => %s:%u", ipv4_text(syn.src.addr, a), ntohs(syn.src.port), ipv4_text(syn.dst.addr, b),
                 ntohs(syn.dst.port));
    // A new channel opens only below the relay's connection limit with a slot free; otherwise the
    // SYN waits in the backlog when the relay allows it, or is dropped.
    if (rel->open_channels < rel->conn_limit && !z->free_slots.empty()) {
        relay_open_request(z, rel, syn, hash);
    } else if (rel->wire_flags & RELAY_WF_SYN_BACKLOG) {
        rel->syn_backlog.push_back(syn);
    } else {
        relay_syn_answer(z, syn.id, SYN_DROP);
    }
}

// ---------------------------------------------------------------- channels

zez_channel* channel_lookup(zez_state* z, uint16_t id) {
    // The whole id must match, not just the slot, so a late frame for an earlier use of the slot
    // finds nothing.
    zez_channel& ch = z->channels[id & 0xff];
    return ch.state != CH_FREE && ch.id == id ? &ch : nullptr;
}

int channel_count(const zez_state* z, uint8_t state) {
    int n = 0;
    for (const auto& ch : z->channels) n += ch.state == state;
    return n;
}

void channel_open_reply(zez_state* z, zez_channel* ch, uint8_t status) {
    relay_record* rel = ch->relay;
    // An answer for a channel that asked for nothing closes it with notice.
    if (ch->state != CH_OPENING) {
        log_error("open response for non-expecting ui#%04x > %d %lx", ch->id, ch->state, (unsigned long)ch->hash);
        return channel_close(z, ch, true);
    }
    // Only OPENING counts as a pending open; channel_close relies on this and decrements only for
    // OPENING.
    shrink(&rel->pending_opens);
    if (status == 0) {
        rel->count.opened++;
        answer_pending(z, &ch->syn_id, SYN_REDIR);
        ch->state = CH_OPEN;
        // The PC's connection is about to be established: its redirected
        // connection gets two ticks of its own, however long the site took.
        ch->swept = false;
        return;
    }
    rel->count.failed++;
    answer_pending(z, &ch->syn_id, SYN_REJECT);
    channel_close(z, ch, true);
}

void channel_from_site(zez_state* z, zez_channel* ch, const uint8_t* data, size_t len) {
    relay_record* rel = ch->relay;
    rel->count.packets_received++;
    rel->count.bytes_received += len;
    // While waiting, site data is queued; a CODESYS channel hands it to its adapter and returns
    // before the backlog check.
    if (waiting(*ch)) {
        ch->queued.append(reinterpret_cast<const char*>(data), len);
    } else if (ch->state == CH_BOUND && ch->codesys) {
        return codesys_channel_out(z, ch, data, len);
    } else if (ch->state == CH_BOUND && ios_write(&ch->ios, data, len) != IOS_OK) {
        return channel_close(z, ch, true);
    }
    // Held bytes are the queue plus the socket's backlog; over 16 MiB the channel ends and the
    // driver goes on.
    uint64_t held = ch->queued.size() + (ch->ios.txq ? ch->ios.txq->total : 0);
    if (held <= ZEZ_CHANNEL_BACKLOG_MAX) return;
    log_error("%lu.%d: %llu bytes held for a program that does not read; channel closed",
              (unsigned long)rel->relay_id, ch->id & 0xff, (unsigned long long)held);
    // What the program never read goes at once, not after a linger.
    ios_txq_free(&ch->ios.txq);
    channel_close(z, ch, true);
}

void channel_pause(zez_channel* ch, bool pause) {
    if (ch->state != CH_BOUND || ch->ios.type != IOS_STREAM) return;
    if (pause) ch->ios.flags |= IOS_PAUSED;
    else ch->ios.flags &= ~IOS_PAUSED;
}

void channel_close(zez_state* z, zez_channel* ch, bool notify) {
    relay_record* rel = ch->relay;
    // The close frame carries the id before it is advanced below.
    if (notify) zez_send_frame(&z->tx, ZEZ_T_CLOSE, 0, ch->id);
    if (waiting(*ch)) {
        answer_pending(z, &ch->syn_id, SYN_DROP);
        if (ch->state == CH_OPENING) shrink(&rel->pending_opens);
        // Swapping with an empty string releases the queue's memory, not just its contents.
        std::string().swap(ch->queued);
    } else if (ch->ios.type != IOS_NONE) {
        ios_unregister(&ch->ios);
    }
    codesys_detach(ch);
    shrink(&rel->open_channels);
    ch->state = CH_FREE;
    ch->swept = false;
    ch->relay = nullptr;
    if (rel->verbose())
        log_info("Cls\\%04x r=%llu t=%llu", ch->id, (unsigned long long)rel->count.bytes_received,
                 (unsigned long long)rel->count.bytes_sent);
    // The new generation makes frames still addressed to the old id miss in channel_lookup.
    ch->id = zez_next_id(ch->id);
    z->free_slots.push_back(int(ch - z->channels));
    // The freed slot goes at once to the oldest backlogged SYN of the relay, but only while the
    // relay is active.
    if (!rel->syn_backlog.empty() && rel->active()) {
        syn_info next = rel->syn_backlog.front();
        rel->syn_backlog.erase(rel->syn_backlog.begin());
        relay_open_request(z, rel, next, syn_hash(next));
    }
}

void relay_close_channels(zez_state* z, relay_record* rel) {
    // Waiting channels keep their slots here; with their SYNs answered, channel_sweep closes them
    // later.
    for (auto& ch : z->channels)
        if (ch.relay == rel && waiting(ch)) answer_pending(z, &ch.syn_id, SYN_DROP);
    for (const auto& b : rel->syn_backlog) relay_syn_answer(z, b.id, SYN_DROP);
    rel->syn_backlog.clear();
    rel->pending_opens = 0;
}

// A waiting channel is marked on the first tick and closed on the next, so it lives one to two
// ticks; channel_open_reply clears the mark so the redirected connection gets two ticks of its
// own.
void channel_sweep(zez_state* z) {
    for (auto& ch : z->channels) {
        if (!waiting(ch)) continue;
        if (ch.swept) channel_close(z, &ch, true);
        else ch.swept = true;
    }
}

int relay_accept_redirect(zez_state* z, plat_socket_t listener) {
    plat_socket_t s = w32_accept(listener, nullptr, nullptr);
    if (s < 0) {
        log_error("tcp accept failed: %d", plat_last_error());
        return 0;
    }
    syn_info key{};
    sockaddr_in dst{}, src{};
    // The original destination and client of the redirected connection identify the channel it
    // belongs to.
    if (addr_redirect_dest(s, &dst) != 0 || addr_redirect_client(s, &src) != 0) {
        log_error("tcp get dest failed: %d", plat_last_error());
        w32_closesocket(s);
        return 0;
    }
    key.dst = stack_addr{AF_INET, dst.sin_port, dst.sin_addr.s_addr};
    key.src = stack_addr{AF_INET, src.sin_port, src.sin_addr.s_addr};
    uint32_t hash = syn_hash(key);
    for (auto& ch : z->channels) {
        if (!waiting(ch) || ch.hash != hash || !same_tuple(key, ch)) continue;
        // A matching channel that is still OPENING has no verdict yet, so the search goes on; a
        // connection that matches no OPEN channel is closed.
        if (ch.state != CH_OPEN) {
            log_at_level(4, "Unexpected connection state: %d", ch.state);
            continue;
        }
        bind_channel(z, &ch, s);
        return 0;
    }
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    log_at_level(4, "Unexpected tcp connection: %s:%u -> %s:%u", ipv4_text(key.src.addr, a), ntohs(key.src.port),
                 ipv4_text(key.dst.addr, b), ntohs(key.dst.port));
    w32_closesocket(s);
    return 0;
}
