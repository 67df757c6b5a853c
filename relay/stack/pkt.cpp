// Packet buffers, the Internet checksum, the stack's clock and its instance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/errors.h"
#include "relay/stack/stack_impl.h"

stack_instance* g_stack = nullptr;
const uint8_t STACK_GATEWAY_MAC[6] = {0x00, 0x5E, 0xC0, 0x00, 0x73, 0x10};

// --- host table -------------------------------------------------------------------
namespace {
// Until a program installs its host, sockets fail and events do not exist;
// the clock still runs.
stack_handle no_socket(int* err) {
    *err = WSAENETDOWN;
    return STACK_NO_HANDLE;
}
int no_option(stack_handle, stack_sockopt, int) { return -1; }
int no_connect(stack_handle, uint32_t, uint16_t, int* err) {
    *err = WSAENETDOWN;
    return -1;
}
int no_listen(stack_handle, uint32_t, uint16_t, int, int* err) {
    *err = WSAENETDOWN;
    return -1;
}
stack_handle no_accept(stack_handle, int* err) {
    *err = WSAENETDOWN;
    return STACK_NO_HANDLE;
}
long no_io(stack_handle, void*, size_t, int* err) {
    *err = WSAENETDOWN;
    return -1;
}
long no_send(stack_handle, const void*, size_t, int* err) {
    *err = WSAENETDOWN;
    return -1;
}
void no_handle(stack_handle) {}
int no_error(stack_handle) { return WSAENETDOWN; }
int no_name(stack_handle, uint32_t*, uint16_t*) { return -1; }
stack_handle no_event() { return STACK_NO_HANDLE; }
bool no_event_set(stack_handle) { return false; }
int no_wait(stack_wait_entry*, int, int timeout_ms) {
    if (timeout_ms > 0) plat_sleep_ms(static_cast<unsigned>(timeout_ms));
    return 0;
}
const stack_host_ops no_host = {
    plat_tick_ms, no_socket, no_option, no_connect, no_listen, no_accept, no_io,    no_send, no_handle, no_handle,
    no_error,     no_name,   no_name,   no_event,   no_handle, no_handle, no_event_set, no_handle, no_wait,
};
const stack_host_ops* host_ops = &no_host;
}  // namespace

void stack_set_host(const stack_host_ops* ops) { host_ops = ops ? ops : &no_host; }
const stack_host_ops& stack_host() { return *host_ops; }

// --- packet buffers -----------------------------------------------------------------
pkt_buf* pkt_new() {
    stack_instance* s = g_stack;
    size_t size = sizeof(pkt_buf) + PKT_INLINE;
    void* mem = std::malloc(size);
    if (!mem) return nullptr;
    pkt_buf* m = static_cast<pkt_buf*>(mem);
    std::memset(m, 0, sizeof(pkt_buf));
    m->cap = PKT_INLINE;
    m->data = m->storage();
    if (s) {
        s->pkt_live++;
        if (s->pkt_live > s->pkt_high) s->pkt_high = s->pkt_live;
    }
    return m;
}

pkt_buf* pkt_new_room() {
    pkt_buf* m = pkt_new();
    if (m) m->data += STACK_LINK_ROOM;
    return m;
}

void pkt_free(pkt_buf* m) {
    if (!m) return;
    std::free(m->heap);
    std::free(m);
    if (g_stack) g_stack->pkt_live--;
}

bool pkt_grow(pkt_buf* m, uint32_t n) {
    if (m->cap >= n) return true;
    size_t off = static_cast<size_t>(m->data - m->storage());
    if (!m->heap) {
        uint8_t* block = static_cast<uint8_t*>(std::malloc(n));
        if (!block) return false;
        std::memcpy(block, m->storage(), m->cap);
        m->heap = block;
        m->flags |= PKT_HEAP;
    } else {
        uint8_t* block = static_cast<uint8_t*>(std::realloc(m->heap, n));
        if (!block) return false;
        m->heap = block;
    }
    m->cap = n;
    m->data = m->heap + off;
    return true;
}

void pkt_adj(pkt_buf* m, int n) {
    if (n > 0) {
        uint32_t k = static_cast<uint32_t>(n) < m->len ? static_cast<uint32_t>(n) : m->len;
        m->data += k;
        m->len -= k;
    } else if (n < 0) {
        uint32_t k = static_cast<uint32_t>(-static_cast<int64_t>(n));
        m->len = k < m->len ? m->len - k : 0;
    }
}

bool pkt_cat(pkt_buf* a, pkt_buf* b) {
    size_t off = static_cast<size_t>(a->data - a->storage());
    if (off + a->len + b->len > a->cap && !pkt_grow(a, a->cap + b->len + 4096)) return false;
    std::memcpy(a->data + a->len, b->data, b->len);
    a->len += b->len;
    return true;
}

// --- checksum -------------------------------------------------------------------
uint32_t cksum_add(uint32_t sum, const void* data, size_t n) {
    // Pairs of bytes are read as big-endian words, so the start address does
    // not matter; a 64-bit accumulator folds at the end.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t acc = sum;
    while (n >= 8) {
        acc += static_cast<uint64_t>(rd16(p)) + rd16(p + 2) + rd16(p + 4) + rd16(p + 6);
        p += 8;
        n -= 8;
    }
    while (n >= 2) {
        acc += rd16(p);
        p += 2;
        n -= 2;
    }
    if (n) acc += static_cast<uint64_t>(p[0]) << 8;
    while (acc >> 32) acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
    return static_cast<uint32_t>(acc);
}

uint16_t cksum_fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t stack_checksum(const void* data, size_t n) { return cksum_fold(cksum_add(0, data, n)); }

uint32_t pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint32_t len) {
    uint8_t ph[12];
    wraddr(ph, src);
    wraddr(ph + 4, dst);
    ph[8] = 0;
    ph[9] = proto;
    wr16(ph + 10, static_cast<uint16_t>(len));
    return cksum_add(0, ph, sizeof ph);
}

// --- clock and instance -------------------------------------------------------------
uint64_t stack_clock() {
    uint64_t now = stack_host().now_ms();
    if (g_stack) g_stack->now_ms = now;
    return now;
}

const char* stack_ntoa(uint32_t addr) {
    static thread_local char bufs[4][16];
    static thread_local int next = 0;
    char* b = bufs[next++ & 3];
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&addr);
    std::snprintf(b, 16, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return b;
}

namespace {
// Dotted quad into network byte order; false for anything else.
bool parse_ipv4(const char* text, uint32_t* out) {
    uint8_t b[4];
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            digits++;
        }
        if (v > 255) return false;
        b[i] = static_cast<uint8_t>(v);
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p) return false;
    std::memcpy(out, b, 4);
    return true;
}
}  // namespace

int stack_init(stack_instance** out, const char* network, uint32_t netmask, void* cookie) {
    if (netmask & 0x1F) return -1;
    stack_instance* s = new (std::nothrow) stack_instance();
    if (!s) return -1;
    s->mtu = STACK_MTU;
    s->mru = STACK_MRU;
    s->link_room = STACK_LINK_ROOM;
    s->pkt_alloc_size = sizeof(pkt_buf) + PKT_INLINE;
    s->sink_cookie = cookie;
    s->tcp_iss = 1;
    s->netmask = netmask;
    if (!parse_ipv4("127.0.0.1", &s->loopback) || !parse_ipv4(network, &s->network)) {
        delete s;
        return -1;
    }
    s->gateway = addr_net(addr_host(s->network) | 1);
    s->now_ms = stack_host().now_ms();
    s->last_slow = s->now_ms;
    *out = s;
    return 0;
}

void stack_free(stack_instance* s) {
    if (!s) return;
    stack_instance* prev = g_stack;
    g_stack = s;
    while (s->tcp_head) stack_tcp_close(s->tcp_head->tcb);
    while (s->udp_head) stack_udp_detach(s->udp_head);
    for (auto& bucket : s->reass) {
        while (bucket) {
            reass_queue* q = bucket;
            bucket = q->next;
            while (q->frags) {
                pkt_buf* f = q->frags;
                q->frags = f->chain;
                pkt_free(f);
            }
            delete q;
        }
    }
    while (s->outq_head) {
        pkt_buf* m = s->outq_head;
        s->outq_head = m->next;
        pkt_free(m);
    }
    g_stack = prev == s ? nullptr : prev;
    delete s;
}
