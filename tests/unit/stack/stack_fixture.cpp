/*
 * A fake host and a fake PC for the stack's unit tests. The `f_` functions serve as
 * `stack_host_ops` and keep every socket and event in the global `fake`, which tests read and
 * adjust directly. The frame builders nest: a TCP or UDP payload goes inside `ip_packet`, and
 * `eth_frame` wraps that. `parse_frame` takes apart what the stack queued. The fixture resets
 * `fake` before each test, drives the stack's wait and poll loop with a clock the test moves, and
 * checks at the end that no packet buffer is left live.
 */
#include "stack_fixture.h"

#include <cstring>

#include "platform/errors.h"

// Reset to a fresh `fake_host_state` in `SetUp`. Sockets and events both draw handles from `next`,
// so a handle names at most one of them, and `f_wait` relies on that.
fake_host_state fake;
const uint8_t PC_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {
uint64_t f_now() { return fake.now; }
// While `next_socket_err` is set, every socket call fails with it; nothing here clears it.
stack_handle f_socket(int* err) {
    if (fake.next_socket_err) {
        *err = fake.next_socket_err;
        return STACK_NO_HANDLE;
    }
    stack_handle h = fake.next++;
    fake.socks[h] = fake_socket{};
    return h;
}
int f_option(stack_handle s, stack_sockopt opt, int value) {
    fake.socks[s].options[opt] = value;
    return 0;
}
// With `next_connect_err` 0 the connect completes at once. Otherwise it returns -1, and the socket
// counts as `connecting` only for in-progress or would-block. The local port comes from
// `next_port`, so the first connect gets 40000 in network order.
int f_connect(stack_handle s, uint32_t addr, uint16_t port, int* err) {
    fake_socket& f = fake.socks[s];
    f.faddr = addr;
    f.fport = port;
    f.laddr = ip4("127.0.0.1");
    f.lport = be16(fake.next_port++);
    if (fake.next_connect_err == 0) {
        f.connect_done = true;
        return 0;
    }
    *err = fake.next_connect_err;
    f.connecting = fake.next_connect_err == WSAEINPROGRESS || fake.next_connect_err == WSAEWOULDBLOCK;
    return -1;
}
int f_listen(stack_handle s, uint32_t addr, uint16_t port, int, int*) {
    fake_socket& f = fake.socks[s];
    f.listener = true;
    f.laddr = addr;
    // A port of 0 takes the next fake port, as a real bind to an ephemeral port would.
    f.lport = port ? port : be16(fake.next_port++);
    return 0;
}
// Each accept consumes one `pending_accepts`. The new socket takes the listener's local name and a
// loopback peer on a fresh port.
stack_handle f_accept(stack_handle s, int* err) {
    fake_socket& l = fake.socks[s];
    if (l.pending_accepts <= 0) {
        *err = WSAEWOULDBLOCK;
        return STACK_NO_HANDLE;
    }
    l.pending_accepts--;
    stack_handle h = fake.next++;
    fake_socket a;
    a.laddr = l.laddr;
    a.lport = l.lport;
    a.faddr = ip4("127.0.0.1");
    a.fport = be16(fake.next_port++);
    fake.socks[h] = a;
    return h;
}
// Buffered data is returned before end of file is reported. For example, with "hello" waiting and
// n=3, it returns 3 and leaves "lo". Only once the buffer is empty does `eof` give 0; otherwise it
// gives `recv_err`, or would-block when that is 0.
long f_recv(stack_handle s, void* buf, size_t n, int* err) {
    fake_socket& f = fake.socks[s];
    if (!f.to_stack.empty()) {
        size_t k = std::min(n, f.to_stack.size());
        std::memcpy(buf, f.to_stack.data(), k);
        f.to_stack.erase(0, k);
        return static_cast<long>(k);
    }
    if (f.eof) return 0;
    *err = f.recv_err ? f.recv_err : WSAEWOULDBLOCK;
    return -1;
}
// `send_err` takes precedence over room. `SIZE_MAX` means unlimited and is never decremented. With
// room 3 and n=6, it takes 3, room drops to 0, and the next call would block.
long f_send(stack_handle s, const void* buf, size_t n, int* err) {
    fake_socket& f = fake.socks[s];
    if (f.send_err) {
        *err = f.send_err;
        return -1;
    }
    if (f.send_room == 0) {
        *err = WSAEWOULDBLOCK;
        return -1;
    }
    size_t k = std::min(n, f.send_room);
    if (f.send_room != SIZE_MAX) f.send_room -= k;
    f.from_stack.append(static_cast<const char*>(buf), k);
    return static_cast<long>(k);
}
void f_shutdown(stack_handle s) { fake.socks[s].shut_wr = true; }
void f_close(stack_handle s) { fake.socks[s].closed = true; }
// Tests set `so_error` to make a pending connect finish with an error.
int f_pending(stack_handle s) { return fake.socks[s].so_error; }
// Uses `find` rather than `operator[]`, so an unknown handle gives -1 instead of creating an empty
// socket.
int f_local(stack_handle s, uint32_t* a, uint16_t* p) {
    auto it = fake.socks.find(s);
    if (it == fake.socks.end()) return -1;
    *a = it->second.laddr;
    *p = it->second.lport;
    return 0;
}
int f_peer(stack_handle s, uint32_t* a, uint16_t* p) {
    auto it = fake.socks.find(s);
    if (it == fake.socks.end() || it->second.listener) return -1;
    *a = it->second.faddr;
    *p = it->second.fport;
    return 0;
}
stack_handle f_event_new() {
    stack_handle h = fake.next++;
    fake.events[h] = false;
    return h;
}
void f_event_set(stack_handle e) { fake.events[e] = true; }
void f_event_reset(stack_handle e) { fake.events[e] = false; }
bool f_event_is_set(stack_handle e) { return fake.events[e]; }
void f_event_close(stack_handle e) { fake.events.erase(e); }
// Never blocks and ignores the timeout; it reports readiness computed from the fake's state. A set
// event always reports read. Socket results are masked by `want`. A connecting socket reports
// write only once `connect_done` is set. Returns the number of entries with anything set.
int f_wait(stack_wait_entry* set, int n, int) {
    int ready = 0;
    for (int i = 0; i < n; i++) {
        stack_wait_entry& e = set[i];
        e.got = 0;
        auto ev = fake.events.find(e.handle);
        if (ev != fake.events.end()) {
            if (ev->second) e.got = STACK_WANT_READ;
        } else if (fake.socks.count(e.handle)) {
            fake_socket& f = fake.socks[e.handle];
            if (f.listener) {
                if (f.pending_accepts > 0) e.got |= STACK_WANT_READ;
            } else if (f.connecting) {
                if (f.connect_done) e.got |= STACK_WANT_WRITE;
            } else {
                if (!f.to_stack.empty() || f.eof || f.recv_err) e.got |= STACK_WANT_READ;
                if (f.send_room > 0 || f.send_err) e.got |= STACK_WANT_WRITE;
            }
            e.got &= e.want;
        }
        if (e.got) ready++;
    }
    return ready;
}
}  // namespace

// Positional, so the order must match the fields of `stack_host_ops`.
const stack_host_ops fake_host_ops = {
    f_now,  f_socket, f_option, f_connect, f_listen,    f_accept,      f_recv,         f_send,        f_shutdown, f_close,
    f_pending, f_local, f_peer, f_event_new, f_event_set, f_event_reset, f_event_is_set, f_event_close, f_wait,
};

fake_socket& fake_sock(stack_handle h) { return fake.socks.at(h); }
// The largest socket handle in the map. Since `next` only grows, that is the newest socket; events
// are not counted.
stack_handle last_socket() { return fake.socks.empty() ? STACK_NO_HANDLE : fake.socks.rbegin()->first; }

// Local and foreign names are swapped, so the stack's lookups by the accepted socket's names find
// `h`'s connection.
stack_handle fake_peer_of(stack_handle h) {
    fake_socket& f = fake.socks.at(h);
    stack_handle a = fake.next++;
    fake_socket s;
    s.laddr = f.faddr;
    s.lport = f.fport;
    s.faddr = f.laddr;
    s.fport = f.lport;
    fake.socks[a] = s;
    return a;
}

// --- frames ---------------------------------------------------------------------------
uint32_t ip4(const char* t) {
    // The bytes are stored in text order, so the value is in network order on any host.
    unsigned a, b, c, d;
    sscanf(t, "%u.%u.%u.%u", &a, &b, &c, &d);
    uint8_t x[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    uint32_t v;
    std::memcpy(&v, x, 4);
    return v;
}

uint16_t be16(uint16_t h) { return port_net(h); }

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes ip_packet(uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload, const ip_fields& o) {
    // Options must come padded to 4 bytes, because the header length is stored in words. Four
    // option bytes give hlen 24 and a first byte of 0x46.
    uint32_t hlen = 20 + static_cast<uint32_t>(o.options.size());
    bytes p(hlen + payload.size());
    p[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
    p[1] = o.tos;
    // `total_len` of -1 means the real size; tests set other values to make the length field lie.
    wr16(&p[2], static_cast<uint16_t>(o.total_len >= 0 ? o.total_len : static_cast<int>(p.size())));
    wr16(&p[4], o.id);
    wr16(&p[6], o.frag);
    p[8] = o.ttl;
    p[9] = proto;
    wraddr(&p[12], src);
    wraddr(&p[16], dst);
    std::copy(o.options.begin(), o.options.end(), p.begin() + 20);
    // The checksum field is still zero from the vector's initialisation when the header sum is
    // taken. `bad_sum` corrupts the field only afterwards.
    wr16(&p[10], stack_checksum(p.data(), hlen));
    if (o.bad_sum) p[10] ^= 0x55;
    std::copy(payload.begin(), payload.end(), p.begin() + hlen);
    return p;
}

bytes eth_frame(const bytes& payload, uint16_t type, const uint8_t* dst, const uint8_t* src) {
    bytes f(14 + payload.size());
    std::memcpy(&f[0], dst ? dst : STACK_GATEWAY_MAC, 6);
    std::memcpy(&f[6], src ? src : PC_MAC, 6);
    wr16(&f[12], type);
    std::copy(payload.begin(), payload.end(), f.begin() + 14);
    return f;
}

bytes tcp_segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack,
                  uint8_t flags, uint16_t win, const bytes& data, const bytes& options) {
    uint32_t thlen = 20 + static_cast<uint32_t>(options.size());
    bytes t(thlen + data.size());
    wr16(&t[0], sport);
    wr16(&t[2], dport);
    wr32(&t[4], seq);
    wr32(&t[8], ack);
    // The data offset sits in the upper nibble as a word count; 20 bytes give 0x50.
    t[12] = static_cast<uint8_t>((thlen / 4) << 4);
    t[13] = flags;
    wr16(&t[14], win);
    std::copy(options.begin(), options.end(), t.begin() + 20);
    std::copy(data.begin(), data.end(), t.begin() + thlen);
    // Summed with the checksum field still zero, over the pseudo-header and the whole segment.
    wr16(&t[16], cksum_fold(cksum_add(pseudo_sum(src, dst, 6, static_cast<uint32_t>(t.size())), t.data(), t.size())));
    return ip_packet(src, dst, 6, t);
}

bytes udp_datagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const bytes& data, bool checksum) {
    bytes u(8 + data.size());
    wr16(&u[0], sport);
    wr16(&u[2], dport);
    wr16(&u[4], static_cast<uint16_t>(u.size()));
    std::copy(data.begin(), data.end(), u.begin() + 8);
    if (checksum) {
        uint16_t s = cksum_fold(cksum_add(pseudo_sum(src, dst, 17, static_cast<uint32_t>(u.size())), u.data(), u.size()));
        // A UDP checksum of 0 means none, so a computed 0 goes out as 0xFFFF. With `checksum`
        // false the field stays 0.
        wr16(&u[6], s ? s : 0xFFFF);
    }
    return ip_packet(src, dst, 17, u);
}

bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const bytes& data) {
    bytes m(8 + data.size());
    m[0] = type;
    wr16(&m[4], id);
    wr16(&m[6], seq);
    std::copy(data.begin(), data.end(), m.begin() + 8);
    wr16(&m[2], stack_checksum(m.data(), m.size()));
    return m;
}

bytes arp_request(uint32_t sender, uint32_t target, const uint8_t* mac) {
    bytes a(28);
    // Hardware type Ethernet, protocol IPv4, address sizes 6 and 4, operation 1 (request). The
    // target MAC bytes stay zero.
    wr16(&a[0], 1);
    wr16(&a[2], 0x0800);
    a[4] = 6;
    a[5] = 4;
    wr16(&a[6], 1);
    std::memcpy(&a[8], mac, 6);
    wraddr(&a[14], sender);
    wraddr(&a[24], target);
    return eth_frame(a, 0x0806, BCAST_MAC, mac);
}

sent_frame parse_frame(const bytes& raw) {
    sent_frame f;
    f.raw = raw;
    // A frame too short for Ethernet keeps type 0. Anything not IPv4, or too short for an IP
    // header, keeps only `raw` and `type`.
    if (raw.size() < 14) return f;
    f.type = rd16(&raw[12]);
    if (f.type != 0x0800 || raw.size() < 34) return f;
    // `ip` points into the returned frame's own `raw` buffer and is valid only while that buffer
    // lives.
    const uint8_t* ip = &f.raw[14];
    f.ip = ip;
    f.hlen = (ip[0] & 0x0F) * 4u;
    f.total = rd16(ip + 2);
    f.tos = ip[1];
    f.frag = rd16(ip + 6);
    f.ttl = ip[8];
    f.proto = ip[9];
    f.src = rdaddr(ip + 12);
    f.dst = rdaddr(ip + 16);
    f.ip_sum_ok = stack_checksum(ip, f.hlen) == 0;
    const uint8_t* l4 = ip + f.hlen;
    uint32_t l4len = f.total - f.hlen;
    // `0x3FFF` covers the more-fragments flag and the offset. A fragment of any kind is kept as
    // opaque payload, without ports.
    if (f.proto == 6 && !(f.frag & 0x3FFF)) {
        f.sport = rd16(l4);
        f.dport = rd16(l4 + 2);
        f.seq = rd32(l4 + 4);
        f.ack = rd32(l4 + 8);
        uint32_t off = (l4[12] >> 4) * 4u;
        f.flags = l4[13];
        f.win = rd16(l4 + 14);
        f.options.assign(l4 + 20, l4 + off);
        f.payload.assign(l4 + off, l4 + l4len);
        f.l4_sum_ok = cksum_fold(cksum_add(pseudo_sum(f.src, f.dst, 6, l4len), l4, l4len)) == 0;
    } else if (f.proto == 17 && !(f.frag & 0x3FFF)) {
        f.sport = rd16(l4);
        f.dport = rd16(l4 + 2);
        f.payload.assign(l4 + 8, l4 + l4len);
        f.l4_sum_ok = cksum_fold(cksum_add(pseudo_sum(f.src, f.dst, 17, l4len), l4, l4len)) == 0;
    } else {
        f.payload.assign(l4, l4 + l4len);
        // True for protocols other than ICMP and for fragments; only an unfragmented ICMP message
        // is checked.
        f.l4_sum_ok = f.proto != 1 || (f.frag & 0x3FFF) || stack_checksum(l4, l4len) == 0;
    }
    return f;
}

// --- fixture ----------------------------------------------------------------------------
void StackTest::SetUp() {
    // `fake` is reset before its ops are installed and the stack is started, so startup already
    // sees a fresh host.
    fake = fake_host_state{};
    stack_set_host(&fake_host_ops);
    glue_reset_for_tests();
    ASSERT_EQ(stack_start(), 0);
}

void StackTest::TearDown() {
    // Drains and frees queued frames first, so they are not counted as live. It then closes every
    // TCP and UDP socket before reading `pkt_live`. `sockets_left` is taken first, for the failure
    // message.
    sent();
    // Every buffer went back, whatever the test did (the lwIP-style leak check).
    stack_instance* s = g_stack;
    int sockets_left = socket_count();
    while (s->tcp_head) stack_tcp_close(s->tcp_head->tcb);
    while (s->udp_head) stack_udp_detach(s->udp_head);
    stack_ip_slow_tick();
    // Bounded at 61 extra slow ticks, so that reassembly queues still held can time out and free
    // their buffers.
    for (int i = 0; i < 61 && s->reass_queues; i++) stack_ip_slow_tick();
    EXPECT_EQ(s->pkt_live, 0) << "packet buffers leaked (" << sockets_left << " sockets were open)";
    glue_reset_for_tests();
    stack_set_host(nullptr);
}

std::vector<sent_frame> StackTest::sent() {
    std::vector<sent_frame> out;
    size_t len;
    // Each popped frame is an array the caller owns and frees with `delete[]`.
    while (uint8_t* f = tx_queue_pop(&len)) {
        out.push_back(parse_frame(bytes(f, f + len)));
        delete[] f;
    }
    return out;
}

// The clock moves before the waitset is filled, so timers due within `ms` fire in this pass.
void StackTest::pump(uint64_t ms) {
    fake.now += ms;
    stack_waitset ws;
    int timeout;
    stack_poll_fill(&ws, &timeout);
    fake_host_ops.wait(ws.entries.data(), ws.count(), timeout);
    stack_poll(&ws);
}

void StackTest::ticks(int n) {
    // 500 ms per tick, so `ticks(20)` advances 10 seconds.
    for (int i = 0; i < n; i++) pump(500);
}

stack_sock* StackTest::tcp_socket_for(uint16_t gport) {
    for (stack_sock* so = g_stack->tcp_head; so; so = so->next)
        if (port_host(so->gport) == gport) return so;
    return nullptr;
}

int StackTest::socket_count() {
    int n = 0;
    for (stack_sock* so = g_stack->tcp_head; so; so = so->next) n++;
    for (stack_sock* so = g_stack->udp_head; so; so = so->next) n++;
    return n;
}
