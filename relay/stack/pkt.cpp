// Packet buffers, the Internet checksum, the stack's clock and its instance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/sockets.h"
#include "relay/stack/stack_impl.h"

stack_instance_ref g_stack;
const uint8_t STACK_GATEWAY_MAC[6] = {0x00, 0x5E, 0xC0, 0x00, 0x73, 0x10};

// --- host table -------------------------------------------------------------------
extern const stack_host_ops stack_core_host;
namespace {
// Every thread that calls into the stack reads it; stack_set_host is its one
// install point.
std::atomic<const stack_host_ops*> host_ops{&stack_core_host};
}  // namespace

// A null argument puts back the built-in table, so stack_host never dereferences null. The release
// store pairs with the acquire load in stack_host, so a thread that sees the new pointer also sees
// the table it points to.
void stack_set_host(const stack_host_ops* ops) {
    host_ops.store(ops ? ops : &stack_core_host, std::memory_order_release);
}
const stack_host_ops& stack_host() { return *host_ops.load(std::memory_order_acquire); }

// --- packet buffers -----------------------------------------------------------------
namespace {
// The most freed buffers each instance keeps for reuse. Buffers freed beyond this go back to
// free().
constexpr int PKT_SPARE_MAX = 64;
}  // namespace

// Takes a buffer from the instance's spare list when there is one, or else mallocs a header plus
// PKT_INLINE bytes. With no current instance, nothing is reused and nothing is counted. pkt_high
// records the most buffers live at once.
pkt_buf* pkt_new() {
    stack_instance* s = g_stack;
    void* mem;
    if (s && s->pkt_spare) {
        mem = s->pkt_spare;
        s->pkt_spare = s->pkt_spare->next;
        s->pkt_spare_count--;
    } else {
        mem = std::malloc(sizeof(pkt_buf) + PKT_INLINE);
        if (!mem) return nullptr;
    }
    pkt_buf* m = static_cast<pkt_buf*>(mem);
    // Only the header is cleared; inline bytes left by a previous use keep their old contents.
    std::memset(m, 0, sizeof(pkt_buf));
    m->cap = PKT_INLINE;
    m->data = m->storage();
    if (s) {
        s->pkt_live++;
        if (s->pkt_live > s->pkt_high) s->pkt_high = s->pkt_live;
    }
    return m;
}

// Starts data STACK_LINK_ROOM bytes into the inline storage, which leaves that much room in front
// of it.
pkt_buf* pkt_new_room() {
    pkt_buf* m = pkt_new();
    if (m) m->data += STACK_LINK_ROOM;
    return m;
}

void pkt_free(pkt_buf* m) {
    if (!m) return;
    // The heap block is freed before reuse because pkt_new's memset clears the heap pointer, which
    // would otherwise leak it. free(nullptr) does nothing.
    std::free(m->heap);
    stack_instance* s = g_stack;
    // With no current instance the buffer goes straight back to free() and pkt_live is left alone.
    if (!s) {
        std::free(m);
        return;
    }
    s->pkt_live--;
    if (s->pkt_spare_count < PKT_SPARE_MAX) {
        m->next = s->pkt_spare;
        s->pkt_spare = m;
        s->pkt_spare_count++;
    } else {
        std::free(m);
    }
}

// The first growth copies the cap bytes of inline storage into a new n-byte block; later growths
// realloc that block. On failure the buffer is unchanged and false is returned.
bool pkt_grow(pkt_buf* m, uint32_t n) {
    if (m->cap >= n) return true;
    // The offset of data is taken before the move, so data sits at the same offset in the new
    // block.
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

// A positive n trims that many bytes from the front by advancing data; a negative n trims from the
// tail. Both are clamped to len. With len 100, n = 40 leaves data+40 and len 60, while n = -150
// leaves len 0.
void pkt_adj(pkt_buf* m, int n) {
    if (n > 0) {
        uint32_t k = static_cast<uint32_t>(n) < m->len ? static_cast<uint32_t>(n) : m->len;
        m->data += k;
        m->len -= k;
    } else if (n < 0) {
        // The int64_t widening lets INT_MIN be negated without overflow.
        uint32_t k = static_cast<uint32_t>(-static_cast<int64_t>(n));
        m->len = k < m->len ? m->len - k : 0;
    }
}

// Copies b's bytes after a's and leaves b unchanged; freeing it stays with the caller. Growth adds
// 4096 spare bytes beyond what b needs. For example, cap 2048, offset 64, a->len 1900 and b->len
// 200 give 2164 > 2048, so cap becomes 2048+200+4096 = 6344.
bool pkt_cat(pkt_buf* a, pkt_buf* b) {
    size_t off = static_cast<size_t>(a->data - a->storage());
    if (off + a->len + b->len > a->cap && !pkt_grow(a, a->cap + b->len + 4096)) return false;
    std::memcpy(a->data + a->len, b->data, b->len);
    a->len += b->len;
    return true;
}

// --- checksum -------------------------------------------------------------------
uint32_t cksum_add(uint32_t sum, const void* data, size_t n) {
    // The one's-complement sum does not depend on byte order: words are added
    // as the machine loads them, and the folded result is put into network
    // order once at the end.
    // Whole 64-bit words go into a 128-bit sum (an add with carry each);
    // folding its halves with the end-around carry keeps every 16-bit lane.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned __int128 wide = 0;
    while (n >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        wide += w[0];
        wide += w[1];
        wide += w[2];
        wide += w[3];
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        wide += w;
        p += 8;
        n -= 8;
    }
    // Folds the 128-bit sum to 64 bits with its end-around carry, then to at most 33 bits in acc,
    // which leaves acc room for the 32-bit and 16-bit words still to come.
    uint64_t lo = static_cast<uint64_t>(wide);
    uint64_t folded = lo + static_cast<uint64_t>(wide >> 64);
    if (folded < lo) folded++;
    uint64_t acc = (folded & 0xFFFFFFFF) + (folded >> 32);
    while (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        acc += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        n -= 2;
    }
    // A trailing odd byte lands in w's first memory byte and the second stays zero, which pads it
    // as the high byte in network order.
    if (n) {
        uint16_t w = 0;
        std::memcpy(&w, p, 1);
        acc += w;
    }
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    uint16_t native = static_cast<uint16_t>(acc);
    // rd16 reads the native-order fold's bytes as a network-order value, so the caller's running
    // sum and the result stay in host-value form and partial sums from several calls can be
    // chained.
    uint32_t total = static_cast<uint32_t>(sum) + rd16(reinterpret_cast<const uint8_t*>(&native));
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return total;
}

// Folds the carries, then complements. For example, 0x1ABCD folds to 0xABCE, and its complement is
// 0x5431.
uint16_t cksum_fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t stack_checksum(const void* data, size_t n) { return cksum_fold(cksum_add(0, data, n)); }

// Builds the 12-byte pseudo-header (source, destination, zero, protocol, 16-bit length) and
// returns its unfolded partial sum, ready to pass as sum to cksum_add over the segment. A len
// above 65535 is truncated.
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
    // Also refreshes the current instance's cached now_ms, so code that reads now_ms sees the time
    // of the latest call.
    uint64_t now = stack_host().now_ms();
    if (g_stack) g_stack->now_ms = now;
    return now;
}

// Four thread-local buffers are used in turn, so up to four results can appear in one call, as the
// two addresses in stack_sock_dump's log line do. The bytes are printed in memory order, so addr
// must be in network order.
const char* stack_ntoa(uint32_t addr) {
    static thread_local char bufs[4][16];
    static thread_local int next = 0;
    char* b = bufs[next++ & 3];
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&addr);
    std::snprintf(b, 16, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return b;
}

// Returns 0 and sets *out only on success; it does not install the instance as g_stack. A netmask
// value with any of its five lowest bits set is refused.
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
    if (!w32_inet_aton("127.0.0.1", &s->loopback) || !w32_inet_aton(network, &s->network)) {
        delete s;
        return -1;
    }
    // The gateway is the network address with its host-order low bit set, the first host address
    // of the network.
    s->gateway = addr_net(addr_host(s->network) | 1);
    s->now_ms = stack_host().now_ms();
    s->last_slow = s->now_ms;
    *out = s;
    return 0;
}

// Makes s the current instance while it is torn down, because the close, detach and pkt_free calls
// work through g_stack. Packets freed in the earlier steps land on s's spare list, which is why
// that list is drained last.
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
    while (pkt_buf* m = s->pkt_spare) {
        s->pkt_spare = m->next;
        std::free(m);
    }
    // Restores the previous instance, unless that was s itself.
    g_stack = prev == s ? nullptr : prev;
    delete s;
}
