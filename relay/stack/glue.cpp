// The glue between the stack and the rest of the program: the stack lock,
// aliases, the transmit queue, the queues of intercepted SYNs and UDP
// datagrams with their consumers, SYN verdicts, raw IPv4 injection, the ping
// handler's mailbox and the look-up of redirected connections.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "core/hooks.h"
#include "core/log.h"
#include "platform/errors.h"
#include "relay/stack/stack_impl.h"

// A process-wide glue_record, reached through G(), holds the locks, queues and events that the
// stack shares with the other threads. Frames leave the stack through tx_frame_new and
// tx_queue_push/tx_queue_push_eth; the TAP thread takes them with tx_queue_take and hands the
// blocks back with tx_frames_release. Stack sockets that fall inside registered ranges are queued
// by relay_enqueue, and a consumer takes them with relay_dequeue_datagram or syn_dequeue. A
// dequeued SYN waits in the verdict list until syn_verdict decides it, and syn_apply_verdicts then
// resumes its parked connection. Each queue's event is set when work arrives and reset when the
// queue drains; until stack_start creates the events, nothing is signalled.
std::atomic<int> adapter_error{0};
std::atomic<int> service_error{0};

namespace {
// Addresses are turned into host order when a range is registered, so relay_in_range compares them
// as numbers. The ports are compared against port_host(fport), so they must be registered in host
// order. All four bounds are inclusive.
struct relay_range {
    uint32_t first, last;  // host byte order
    uint16_t first_port, last_port;
};

// One queued datagram or SYN. data is a new[] copy owned by the entry until free_entry runs. SYN
// entries have their data freed before they enter the verdict list. verdict stays SYN_PENDING
// until syn_verdict or drop_syns sets it.
struct relay_entry {
    uint32_t id;
    uint8_t* data;
    size_t len;
    stack_addr src;
    stack_addr dst;
    int verdict;
};

// lock guards ranges, pending, next_id and consumer. consumer is the event set whenever an entry
// is queued, and reset once pending drains.
struct relay_queue {
    std::mutex lock;
    std::vector<relay_range> ranges;
    std::deque<relay_entry> pending;
    uint32_t next_id = 1;  // 0 means "no SYN" to the relay driver
    stack_handle consumer = STACK_NO_HANDLE;
};

// Caps the pool of reusable TX_FRAME_CAP blocks. A released block that finds the pool full is
// deleted.
constexpr size_t TX_SPARE_MAX = 64;

struct glue_record {
    std::mutex stack_lock;
    std::mutex alias_lock;
    std::vector<uint32_t> aliases;
    std::mutex tx_lock;  // also guards the client MAC, read by stack_send_ip's callers
    std::deque<tx_frame> txq;
    // Filled only by tx_frames_release with pooled blocks, and emptied by tx_frame_new.
    std::vector<uint8_t*> tx_spare;  // frame blocks of TX_FRAME_CAP bytes for reuse
    // The events are made by stack_start and read by every thread that
    // queues a frame or a verdict.
    std::atomic<stack_handle> tx_event{STACK_NO_HANDLE};
    // Whether an event is set as far as this module knows: setting a set
    // event or resetting a clear one would only cost a system call.
    bool tx_event_on = false;
    // ping_lock guards the ping pointer, so register, unregister and deliver cannot interleave.
    std::mutex ping_lock;
    ping_mailbox* ping = nullptr;
    relay_queue udp_queue;  // kind 0
    relay_queue syn_queue;  // kind 2; its lock also guards the redirect target
    std::mutex verdict_lock;
    std::deque<relay_entry> verdicts;
    std::atomic<stack_handle> verdict_event{STACK_NO_HANDLE};
    bool verdict_event_on = false;
    std::atomic<bool> verbose{false};
};

// Never destroyed: threads that are not told to stop may still use it while
// the process exits.
glue_record& G() {
    static glue_record* g = new glue_record;
    return *g;
}

// The queue of a kind: 0 datagrams, 2 SYNs; none for any other.
relay_queue* relay_queue_get(int kind) {
    if (kind == 0) return &G().udp_queue;
    if (kind == 2) return &G().syn_queue;
    return nullptr;
}

// The words are indexed by verdict value. Any value outside 0..4 logs as "?".
const char* verdict_word(int v) {
    static const char* const words[] = {"DROP", "CONT", "REDIR", "REJECT", "PENDING"};
    return v >= 0 && v <= 4 ? words[v] : "?";
}

// Nulling the pointer makes a second call harmless, and it lets an entry be copied into another
// queue without the copy keeping a live buffer.
void free_entry(relay_entry& e) {
    delete[] e.data;
    e.data = nullptr;
}

// SYNs that no consumer will ever take get a DROP verdict, so their parked
// connections are closed instead of waiting forever.
void drop_syns(std::deque<relay_entry>& taken) {
    // The buffers are freed before the entries go to the verdict list, which only needs id and
    // verdict. Setting the verdict event lets the applier close the parked connections.
    if (taken.empty()) return;
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.verdict_lock);
    for (auto& e : taken) {
        free_entry(e);
        e.verdict = SYN_DROP;
        g.verdicts.push_back(e);
    }
    if (g.verdict_event != STACK_NO_HANDLE) {
        stack_host().event_set(g.verdict_event);
        g.verdict_event_on = true;
    }
}

// Both helpers do nothing when no handle exists yet (before stack_start), so callers need no
// check.
void set_event(stack_handle e) {
    if (e != STACK_NO_HANDLE) stack_host().event_set(e);
}
void reset_event(stack_handle e) {
    if (e != STACK_NO_HANDLE) stack_host().event_reset(e);
}
}  // namespace

std::mutex& stack_lock() { return G().stack_lock; }
bool glue_verbose() { return G().verbose; }
stack_handle tx_queue_event() { return G().tx_event; }

// Sets the event unconditionally under tx_lock. The flag is only marked on when a real event
// exists, so a later reset is not skipped by mistake.
void tx_queue_event_set() {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    set_event(g.tx_event);
    g.tx_event_on = g.tx_event != STACK_NO_HANDLE;
}

// Resets the event and reads the queue under the same lock. The caller may wait only when this
// returns true: a frame pushed after the reset finds the flag off and sets the event again.
bool tx_queue_event_reset() {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    if (g.tx_event_on) {
        reset_event(g.tx_event);
        g.tx_event_on = false;
    }
    return g.txq.empty();
}
stack_handle verdict_event() { return G().verdict_event; }

namespace {
// The device core's redirect look-up (addr_redirect_dest/_client): client 0
// the address the PC's client asked for, 1 the client itself.
int redirect_endpoint(plat_socket_t s, int client, sockaddr_in* out) {
    // Returns -1 when no stack connection matches. The stored port and address are copied
    // unchanged into sin_port and sin_addr, so they are already in network order.
    stack_addr a{};
    if ((client ? stack_get_orig_src(s, &a) : stack_get_orig_dst(s, &a)) != 0) return -1;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = a.port;
    out->sin_addr.s_addr = a.addr;
    return 0;
}
}  // namespace

// Can be called repeatedly. The hooks are installed once, the events are created only while
// missing and kept afterwards, and verbose is refreshed on every call. Returns 0 when a stack
// already exists. Returns -1 when stack_init fails; g_stack then stays null, but the events remain
// created.
int stack_start() {
    glue_record& g = G();
    // The event loop reads its hook without a lock: it is written once.
    static std::once_flag hook_installed;
    std::call_once(hook_installed, [] {
        core_hooks.mailbox_unregister = ping_mailbox_unregister;
        core_hooks.redirect = redirect_endpoint;
    });
    if (g.verdict_event == STACK_NO_HANDLE) g.verdict_event = stack_host().event_new();
    if (g.tx_event == STACK_NO_HANDLE) g.tx_event = stack_host().event_new();
    g.verbose = log_debug_level > 10;
    std::lock_guard<std::mutex> lk(g.stack_lock);
    if (g_stack) return 0;
    stack_instance* s = nullptr;
    if (stack_init(&s, STACK_NETWORK_TEXT, STACK_NETMASK, nullptr) != 0) return -1;
    g_stack = s;
    return 0;
}

// Frees the stack under stack_lock, then clears the queues, frames, spares and aliases without
// taking their locks. Restarting next_id at 1 makes SYN ids begin again from 1.
void glue_reset_for_tests() {
    glue_record& g = G();
    {
        std::lock_guard<std::mutex> lk(g.stack_lock);
        stack_free(g_stack);
        g_stack = nullptr;
    }
    for (relay_queue* q : {&g.udp_queue, &g.syn_queue}) {
        for (auto& e : q->pending) free_entry(e);
        q->pending.clear();
        q->ranges.clear();
        q->consumer = STACK_NO_HANDLE;
        q->next_id = 1;
    }
    for (auto& e : g.verdicts) free_entry(e);
    g.verdicts.clear();
    for (auto& f : g.txq) delete[] f.data;
    g.txq.clear();
    for (uint8_t* f : g.tx_spare) delete[] f;
    g.tx_spare.clear();
    g.aliases.clear();
    g.ping = nullptr;
    if (g.verdict_event != STACK_NO_HANDLE) stack_host().event_close(g.verdict_event);
    if (g.tx_event != STACK_NO_HANDLE) stack_host().event_close(g.tx_event);
    g.verdict_event = g.tx_event = STACK_NO_HANDLE;
    g.verdict_event_on = g.tx_event_on = false;
}

// --- aliases ------------------------------------------------------------------------
void stack_add_alias(uint32_t addr) {
    // Duplicates are not checked. An address added twice needs two stack_del_alias calls, because
    // each call removes only the first match. On bad_alloc the alias is silently not added and
    // nothing is logged.
    glue_record& g = G();
    {
        std::lock_guard<std::mutex> lk(g.alias_lock);
        try {
            g.aliases.push_back(addr);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    log_info("add slirp alias %s", stack_ntoa(addr));
}

void stack_del_alias(uint32_t addr) {
    glue_record& g = G();
    bool removed = false;
    {
        std::lock_guard<std::mutex> lk(g.alias_lock);
        for (auto it = g.aliases.begin(); it != g.aliases.end(); ++it) {
            if (*it == addr) {
                g.aliases.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) log_info("del slirp alias %s", stack_ntoa(addr));
}

// A linear scan under alias_lock; returns 1 on the first equal address.
int stack_is_alias(uint32_t addr) {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.alias_lock);
    for (uint32_t a : g.aliases)
        if (a == addr) return 1;
    return 0;
}

// --- transmit queue -------------------------------------------------------------------
void stack_set_client_mac(const uint8_t* mac) {
    // Writes through g_stack, so the stack must exist. tx_lock makes the six bytes change as one
    // unit, as seen by tx_queue_push_eth and stack_get_client_mac.
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    std::memcpy(g_stack->client_mac, mac, 6);
}

void stack_get_client_mac(uint8_t* mac) {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    std::memcpy(mac, g_stack->client_mac, 6);
}

// Takes ownership of frame: it is deleted when too short or when queueing fails. A frame under 60
// bytes is zero-padded into a new block; if that allocation fails, the short frame is queued as it
// is. pooled is false because the block need not be TX_FRAME_CAP bytes long, so it is deleted on
// release instead of being reused.
void tx_queue_push(void*, uint8_t* frame, size_t len) {
    glue_record& g = G();
    if (len < 14) {
        log_error("too small packet: %d", static_cast<int>(len));
        delete[] frame;
        return;
    }
    if (len < 60) {
        if (uint8_t* padded = new (std::nothrow) uint8_t[60]) {
            std::memcpy(padded, frame, len);
            std::memset(padded + len, 0, 60 - len);
            delete[] frame;
            frame = padded;
            len = 60;
        }
    }
    std::lock_guard<std::mutex> lk(g.tx_lock);
    try {
        g.txq.push_back({frame, len, false});
    } catch (const std::bad_alloc&) {
        delete[] frame;
        return;
    }
    // The event stays set until the TAP thread resets it on its way to a
    // wait, so only the first frame after that needs to set it.
    if (!g.tx_event_on && g.tx_event != STACK_NO_HANDLE) {
        set_event(g.tx_event);
        g.tx_event_on = true;
    }
}

// Prefers a spare block and otherwise allocates TX_FRAME_CAP bytes. Returns null on allocation
// failure, which callers treat as a dropped frame.
uint8_t* tx_frame_new() {
    glue_record& g = G();
    {
        std::lock_guard<std::mutex> lk(g.tx_lock);
        if (!g.tx_spare.empty()) {
            uint8_t* f = g.tx_spare.back();
            g.tx_spare.pop_back();
            return f;
        }
    }
    return new (std::nothrow) uint8_t[TX_FRAME_CAP];
}

// frame must be a block from tx_frame_new, because it is marked pooled and may return to the spare
// pool. The destination MAC is written under tx_lock, so it matches the last stack_set_client_mac.
void tx_queue_push_eth(uint8_t* frame, size_t len) {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    std::memcpy(frame, g_stack->client_mac, 6);
    try {
        g.txq.push_back({frame, len, true});
    } catch (const std::bad_alloc&) {
        delete[] frame;
        return;
    }
    if (!g.tx_event_on && g.tx_event != STACK_NO_HANDLE) {
        set_event(g.tx_event);
        g.tx_event_on = true;
    }
}

// Moves up to max frames out in FIFO order. The caller then owns them and returns them through
// tx_frames_release.
size_t tx_queue_take(tx_frame* out, size_t max) {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    size_t n = 0;
    while (n < max && !g.txq.empty()) {
        out[n++] = g.txq.front();
        g.txq.pop_front();
    }
    return n;
}

// Each data pointer is nulled first, so releasing the same array twice frees nothing twice. Pooled
// blocks go back while the pool holds fewer than 64; every other block is deleted.
void tx_frames_release(tx_frame* frames, size_t n) {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    for (size_t i = 0; i < n; i++) {
        uint8_t* f = frames[i].data;
        frames[i].data = nullptr;
        if (!f) continue;
        if (frames[i].pooled && g.tx_spare.size() < TX_SPARE_MAX) {
            try {
                g.tx_spare.push_back(f);
                continue;
            } catch (const std::bad_alloc&) {
            }
        }
        delete[] f;
    }
}

bool tx_queue_empty() {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.tx_lock);
    return g.txq.empty();
}

// Returns one frame or null. The pooled flag is dropped here, so the block does not return to the
// spare pool.
uint8_t* tx_queue_pop(size_t* len) {
    tx_frame f{};
    if (!tx_queue_take(&f, 1)) return nullptr;
    *len = f.len;
    return f.data;
}

// --- relay queues -----------------------------------------------------------------------
void relay_set_consumer(int kind, stack_handle event) {
    // Changing the consumer clears the registered ranges and empties the queue, so ranges must be
    // registered after it is set. Taken SYNs receive DROP verdicts and taken datagrams are freed;
    // both happen outside the queue lock. Kinds other than 0 and 2 are ignored.
    relay_queue* q = relay_queue_get(kind);
    if (!q) return;
    std::deque<relay_entry> taken;
    {
        std::lock_guard<std::mutex> lk(q->lock);
        q->consumer = event;
        q->ranges.clear();
        taken.swap(q->pending);
    }
    if (kind == 2) {
        drop_syns(taken);
    } else {
        for (auto& e : taken) free_entry(e);
    }
}

// Appends without checking for duplicates. Only the addresses are converted to host order; the
// ports are stored as passed.
void relay_register(int kind, uint32_t first_addr, uint32_t last_addr, uint16_t first_port, uint16_t last_port) {
    relay_queue* q = relay_queue_get(kind);
    if (!q) return;
    {
        std::lock_guard<std::mutex> lk(q->lock);
        try {
            q->ranges.push_back({addr_host(first_addr), addr_host(last_addr), first_port, last_port});
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    if (G().verbose)
        log_info("register slirp relay:%d %s-%s:%d-%d", kind, stack_ntoa(first_addr), stack_ntoa(last_addr), first_port,
                 last_port);
}

int relay_in_range(stack_sock* so) {
    relay_queue* q = relay_queue_get(so->kind);
    if (!q) return 0;
    uint32_t a = addr_host(so->faddr);
    uint16_t p = port_host(so->fport);
    std::lock_guard<std::mutex> lk(q->lock);
    for (const auto& r : q->ranges)
        if (r.first <= a && a <= r.last && r.first_port <= p && p <= r.last_port) return 1;
    return 0;
}

// Copies the payload, allocating at least one byte when len is 0, and returns -1 when the copy or
// the queueing fails. For a SOCK_FROM_LAN socket with a tcb, the id is stored in syn_id;
// syn_apply_verdicts later uses it to find the parked connection.
int relay_enqueue(stack_sock* so, const uint8_t* data, size_t len) {
    relay_queue* q = relay_queue_get(so->kind);
    if (!q) return -1;
    relay_entry e{};
    e.data = new (std::nothrow) uint8_t[len ? len : 1];
    if (!e.data) return -1;
    std::memcpy(e.data, data, len);
    e.len = len;
    e.src = {2, so->gport, so->gaddr};
    e.dst = {2, so->fport, so->faddr};
    e.verdict = SYN_PENDING;
    {
        std::lock_guard<std::mutex> lk(q->lock);
        e.id = q->next_id++;
        // Skips 0 on wrap-around, because 0 means "no SYN".
        if (q->next_id == 0) q->next_id = 1;
        try {
            q->pending.push_back(e);
        } catch (const std::bad_alloc&) {
            free_entry(e);
            return -1;
        }
        if (so->kind == SOCK_FROM_LAN && so->tcb) so->tcb->syn_id = e.id;
        set_event(q->consumer);
    }
    if (G().verbose) log_info("slirp %d enqueue %s:%d", so->kind, stack_ntoa(so->faddr), port_host(so->fport));
    return 0;
}

// Returns -1 and resets the event when the queue is empty. Otherwise it copies at most cap bytes
// and returns the count. Example: a 1500-byte datagram with cap 512 returns 512, and the other 988
// bytes are lost. The event is reset when this call empties the queue.
int relay_dequeue_datagram(void* buf, size_t cap, stack_addr* src, stack_addr* dst) {
    relay_queue* q = &G().udp_queue;
    relay_entry e;
    {
        std::lock_guard<std::mutex> lk(q->lock);
        if (q->pending.empty()) {
            reset_event(q->consumer);
            return -1;
        }
        e = q->pending.front();
        q->pending.pop_front();
        if (q->pending.empty()) reset_event(q->consumer);
    }
    size_t n = e.len < cap ? e.len : cap;
    if (n) std::memcpy(buf, e.data, n);
    if (src) *src = e.src;
    if (dst) *dst = e.dst;
    free_entry(e);
    // Only e.data is freed, so e.dst is still valid for the log line.
    if (G().verbose) log_info("slirp %d dequeue %s:%d", 0, stack_ntoa(e.dst.addr), port_host(e.dst.port));
    return static_cast<int>(n);
}

// --- SYN interception ---------------------------------------------------------------
void syn_set_redirect(const stack_addr* target) {
    // Any new target, or none, turns the pending SYNs into DROP verdicts. The target is written
    // under the syn_queue lock, the same lock syn_intercept_active and stack_redirect_target read
    // it under.
    relay_queue* q = &G().syn_queue;
    std::deque<relay_entry> taken;
    {
        std::lock_guard<std::mutex> lk(q->lock);
        taken.swap(q->pending);
        if (g_stack) {
            if (target)
                g_stack->redirect = *target;
            else
                g_stack->redirect = stack_addr{};
        }
    }
    drop_syns(taken);
}

// Interception needs both a consumer event and a redirect target with a nonzero address.
int syn_intercept_active() {
    relay_queue* q = &G().syn_queue;
    std::lock_guard<std::mutex> lk(q->lock);
    return q->consumer != STACK_NO_HANDLE && g_stack && g_stack->redirect.addr != 0;
}

stack_addr stack_redirect_target() {
    relay_queue* q = &G().syn_queue;
    std::lock_guard<std::mutex> lk(q->lock);
    return g_stack ? g_stack->redirect : stack_addr{};
}

// Returns 0 when nothing is pending. Otherwise it fills out and parks the entry, without its data,
// in the verdict list to wait for syn_verdict.
int syn_dequeue(syn_info* out) {
    glue_record& g = G();
    relay_queue* q = &g.syn_queue;
    relay_entry e;
    {
        std::lock_guard<std::mutex> lk(q->lock);
        if (q->pending.empty()) {
            reset_event(q->consumer);
            return 0;
        }
        e = q->pending.front();
        q->pending.pop_front();
        if (q->pending.empty()) reset_event(q->consumer);
    }
    free_entry(e);
    e.verdict = SYN_PENDING;
    out->id = e.id;
    out->src = e.src;
    out->dst = e.dst;
    {
        std::lock_guard<std::mutex> lk(g.verdict_lock);
        try {
            g.verdicts.push_back(e);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    if (g.verbose) log_info("slirp %d dequeue %s:%d", 2, stack_ntoa(e.dst.addr), port_host(e.dst.port));
    return 1;
}

// Values outside SYN_DROP..SYN_REJECT are ignored. An unknown id is ignored as well. The first
// entry with the id takes the verdict, and the verdict event is set.
void syn_verdict(uint32_t id, int verdict) {
    glue_record& g = G();
    if (verdict < SYN_DROP || verdict > SYN_REJECT) return;
    if (g.verbose) log_info("syn %lx verdict: %s", static_cast<unsigned long>(id), verdict_word(verdict));
    std::lock_guard<std::mutex> lk(g.verdict_lock);
    for (auto& e : g.verdicts) {
        if (e.id == id) {
            e.verdict = verdict;
            set_event(g.verdict_event);
            g.verdict_event_on = g.verdict_event != STACK_NO_HANDLE;
            return;
        }
    }
}

// Searches the pending queue first and the verdict list second, removing at most one entry.
void syn_forget(uint32_t id) {
    glue_record& g = G();
    auto same = [id](const relay_entry& e) { return e.id == id; };
    {
        relay_queue* q = &g.syn_queue;
        std::lock_guard<std::mutex> lk(q->lock);
        auto it = std::find_if(q->pending.begin(), q->pending.end(), same);
        if (it != q->pending.end()) {
            free_entry(*it);
            q->pending.erase(it);
            if (q->pending.empty()) reset_event(q->consumer);
            return;
        }
    }
    std::lock_guard<std::mutex> lk(g.verdict_lock);
    auto it = std::find_if(g.verdicts.begin(), g.verdicts.end(), same);
    if (it != g.verdicts.end()) g.verdicts.erase(it);
}

// Decided entries are taken out under verdict_lock and matched to connections after it is
// released. An entry whose connection is no longer parked is discarded. Returns the number of
// connections that were resumed.
int syn_apply_verdicts() {
    glue_record& g = G();
    std::deque<relay_entry> decided;
    {
        std::lock_guard<std::mutex> lk(g.verdict_lock);
        if (g.verdicts.empty()) {
            if (g.verdict_event_on) reset_event(g.verdict_event);
            g.verdict_event_on = false;
            return 0;
        }
        for (auto it = g.verdicts.begin(); it != g.verdicts.end();) {
            if (it->verdict != SYN_PENDING) {
                decided.push_back(*it);
                it = g.verdicts.erase(it);
            } else {
                ++it;
            }
        }
        if (g.verdict_event_on) reset_event(g.verdict_event);
        g.verdict_event_on = false;
    }
    int continued = 0;
    for (auto& e : decided) {
        // Only a parked connection takes a verdict: ids are never 0, and a
        // connection that already went on must not be continued twice.
        for (stack_sock* so = g_stack->tcp_head; so; so = so->next) {
            if ((so->state & SS_PARKED) && so->tcb && so->tcb->syn_id == e.id) {
                so->tcb->verdict = e.verdict;
                stack_tcp_input(nullptr, 0, so);
                continued++;
                break;
            }
        }
    }
    return continued;
}

// --- connections into the LAN and look-ups -------------------------------------------
int relay_listen(const stack_addr& src, const stack_addr& guest) {
    // Opens a one-shot listener on the host side for the guest address. Setting faddr/fport to src
    // makes the accepted connection appear in the LAN as coming from src. Returns the listener's
    // host port, or -1 on failure. Setting the transmit event then wakes the thread that waits on
    // it.
    glue_record& g = G();
    int port = -1;
    {
        std::lock_guard<std::mutex> lk(g.stack_lock);
        if (!g_stack) return -1;
        stack_sock* so = stack_tcp_listen(0, guest.addr, guest.port, SS_ACCEPT_ONCE);
        if (!so) return -1;
        so->faddr = src.addr;
        so->fport = src.port;
        uint32_t a;
        uint16_t p;
        if (stack_host().local_name(so->host, &a, &p) == 0) port = p;
    }
    tx_queue_event_set();
    return port;
}

namespace {
// A host socket is matched from its own side: its local endpoint is the stack socket's foreign
// host endpoint, and the reverse. Mode 0 yields the connection's foreign endpoint; any other mode
// yields its g endpoint. Hostless and listening sockets are skipped.
int stack_find_endpoint(stack_handle s, stack_addr* out, int mode) {
    uint32_t laddr, paddr;
    uint16_t lport, pport;
    if (stack_host().local_name(s, &laddr, &lport) != 0 || stack_host().peer_name(s, &paddr, &pport) != 0) return -1;
    std::lock_guard<std::mutex> lk(G().stack_lock);
    if (!g_stack) return -1;
    for (stack_sock* so = g_stack->tcp_head; so; so = so->next) {
        if (so->host == STACK_NO_HANDLE || (so->state & SS_LISTENING)) continue;
        if (so->host_laddr == paddr && so->host_lport == pport && so->host_faddr == laddr && so->host_fport == lport) {
            *out = mode == 0 ? stack_addr{2, so->fport, so->faddr} : stack_addr{2, so->gport, so->gaddr};
            return 0;
        }
    }
    return -1;
}
}  // namespace

int stack_get_orig_dst(stack_handle s, stack_addr* out) { return stack_find_endpoint(s, out, 0); }
int stack_get_orig_src(stack_handle s, stack_addr* out) { return stack_find_endpoint(s, out, 1); }

// --- raw injection ----------------------------------------------------------------------
int stack_send_ip(const stack_piece* pieces, int count) {
    // Joins the pieces into one packet. A packet over STACK_MTU fails with WSAEMSGSIZE; a missing
    // stack or failed allocation fails with WSAENOBUFS. On success the packet is freed after
    // stack_eth_output returns, and the total length is returned.
    size_t total = 0;
    for (int i = 0; i < count; i++) total += pieces[i].len;
    if (total > static_cast<size_t>(STACK_MTU)) {
        plat_set_last_error(WSAEMSGSIZE);
        return -1;
    }
    uint8_t* packet = new (std::nothrow) uint8_t[total ? total : 1];
    if (!packet || !g_stack) {
        delete[] packet;
        plat_set_last_error(WSAENOBUFS);
        return -1;
    }
    size_t off = 0;
    for (int i = 0; i < count; i++) {
        if (pieces[i].len) std::memcpy(packet + off, pieces[i].data, pieces[i].len);
        off += pieces[i].len;
    }
    stack_eth_output(packet, total);
    delete[] packet;
    return static_cast<int>(total);
}

// --- ping mailbox -----------------------------------------------------------------------
void ping_mailbox_register(ping_mailbox* box) {
    // Replaces any mailbox already registered.
    std::lock_guard<std::mutex> lk(G().ping_lock);
    G().ping = box;
}

// Clears the pointer only when box is the current mailbox, so unregistering an older mailbox
// cannot detach a newer one.
void ping_mailbox_unregister(ping_mailbox* box) {
    std::lock_guard<std::mutex> lk(G().ping_lock);
    if (G().ping == box) G().ping = nullptr;
}

// packet is deleted in every case. A failed put detaches the mailbox, and later packets are
// dropped until another mailbox is registered.
void ping_mailbox_deliver(uint8_t* packet, size_t len) {
    glue_record& g = G();
    std::lock_guard<std::mutex> lk(g.ping_lock);
    // A mailbox that cannot take it (torn down, or no memory) is let go.
    if (g.ping && ios_mailbox_put(g.ping, packet, len) != IOS_OK) g.ping = nullptr;
    delete[] packet;
}

// Returns a new[] copy that the caller owns. Returns null when the mailbox is empty or the
// allocation fails; *len is then left unchanged, and the mail is freed either way.
uint8_t* ping_mailbox_pop(ping_mailbox* box, size_t* len) {
    ios_mail* m = ios_mailbox_take(box);
    if (!m) return nullptr;
    uint8_t* packet = new (std::nothrow) uint8_t[m->length ? m->length : 1];
    if (packet) {
        std::memcpy(packet, m->bytes, m->length);
        *len = m->length;
    }
    ios_mail_free(m);
    return packet;
}
