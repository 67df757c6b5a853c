#include "core/loop.h"

#include "core/hooks.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/loop_internal.h"
#include "core/sendq.h"
#include "core/signal_word.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "platform/errors.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A closed socket that still sends its queue.
struct ios_linger {
    ios_linger* next;
    ios_txq* txq;
    plat_socket_t socket;
    int countdown; // seconds
    uint32_t slot; // index + 1 in the thread's table
};

// What a wait-set token stands for: high word the kind, low word a table index.
enum token_kind : uint64_t { TOK_RECORD = 1, TOK_TIMER = 2, TOK_LINGER = 3, TOK_IPC = 4, TOK_WAKE = 5 };
uint64_t token(token_kind kind, uint32_t index) { return (uint64_t{kind} << 32) | index; }

constexpr uint16_t WANT_READ = PLAT_WAIT_READ;
constexpr uint16_t WANT_WRITE = PLAT_WAIT_WRITE;
constexpr uint16_t WANT_EXCEPT = PLAT_WAIT_EXCEPT;
constexpr uint16_t WANT_SIGNAL = PLAT_WAIT_SIGNALLED;
constexpr uint64_t LINK_BACKLOG_NODES = 100;
constexpr int BATCH = 256; // events taken from one wait

struct loop_state {
    ios_sock* head = nullptr;
    ios_linger* linger = nullptr;
    uint32_t blocked = 0;    // classes whose readers wait for the server link's backlog
    uint64_t generation = 0; // bumped by register/unregister: ends a dispatch or tick walk
    uint64_t registrations = 0;
    ios_sock* link = nullptr;
    plat_poller* poller = nullptr;
    bool wake_registered = false;
    plat_handle ipc = PLAT_INVALID_HANDLE; // the endpoint in the wait set
    uint32_t ipc_serial = 0;
    std::vector<void*> table; // index -> record or lingering socket (by token kind)
    std::vector<uint32_t> free_slots;

    loop_state() = default;
    loop_state(const loop_state&) = delete;
    loop_state& operator=(const loop_state&) = delete;
    // A thread that ends with sockets still lingering closes them.
    ~loop_state() {
        while (linger) {
            ios_linger* e = linger;
            linger = e->next;
            if (e->socket >= 0) w32_closesocket(e->socket);
            ios_txq_free(&e->txq);
            delete e;
        }
        plat_poller_destroy(poller);
    }
};
thread_local loop_state t_loop;

// ---------------------------------------------------------------- table of indexes

uint32_t slot_take(void* owner) {
    loop_state& L = t_loop;
    if (!L.free_slots.empty()) {
        uint32_t i = L.free_slots.back();
        L.free_slots.pop_back();
        L.table[i] = owner;
        return i + 1;
    }
    L.table.push_back(owner);
    return static_cast<uint32_t>(L.table.size());
}

void slot_free(uint32_t slot) {
    if (!slot) return;
    t_loop.table[slot - 1] = nullptr;
    t_loop.free_slots.push_back(slot - 1);
}

void* slot_owner(uint32_t index) { return index < t_loop.table.size() ? t_loop.table[index] : nullptr; }

// ---------------------------------------------------------------- wanted readiness

bool class_blocked(const ios_sock* rec) { return (rec->class_bits & t_loop.blocked) != 0; }
bool paused(const ios_sock* rec) { return (rec->flags & IOS_PAUSED) != 0; }

bool link_backlogged() {
    const ios_sock* l = t_loop.link;
    return l && l->txq && l->txq->nodes > LINK_BACKLOG_NODES;
}

bool may_read(const ios_sock* rec) {
    return !paused(rec) && !class_blocked(rec) && (!link_backlogged() || (rec->flags & IOS_READ_DESPITE_BACKLOG));
}

// What the loop waits for on the record's behalf now, and on which object.
uint16_t wanted(const ios_sock* rec, int64_t* object) {
    *object = rec->socket;
    uint16_t want = 0;
    switch (rec->type) {
    case IOS_CONNECTING:
        want = WANT_WRITE | WANT_EXCEPT;
        break;
    case IOS_STREAM:
        want = (ios_fits_budget(rec) ? WANT_WRITE : 0) | (may_read(rec) ? WANT_READ : 0);
        break;
    case IOS_YIELDING:
        want = may_read(rec) ? WANT_READ : 0;
        break;
    case IOS_READER:
    case IOS_MAILBOX:
        if (rec->flags & IOS_MAILBOX_REC) {
            *object = rec->mailbox_event;
            want = WANT_SIGNAL;
        } else {
            want = WANT_READ;
        }
        break;
    case IOS_PAUSABLE:
        want = !paused(rec) && !class_blocked(rec) ? WANT_READ : 0;
        break;
    case IOS_CLOSING_KEEP:
    case IOS_CLOSING:
        want = ios_fits_budget(rec) ? WANT_WRITE : 0;
        break;
    default:
        break;
    }
    return *object >= 0 ? want : 0;
}

void drop_object(ios_sock* rec) {
    if (!rec->loop_want) return;
    plat_poller_remove(t_loop.poller, rec->loop_object, token(TOK_RECORD, rec->loop_slot - 1));
    rec->loop_want = 0;
}

void drop_timer(ios_sock* rec) {
    if (!rec->loop_timed) return;
    plat_poller_remove(t_loop.poller, rec->loop_timer, token(TOK_TIMER, rec->loop_slot - 1));
    rec->loop_timed = false;
}

// Brings the record's entries in the wait set in line with what it wants now,
// and keeps it on the watch list unless it waits to read. Returns what it
// wants.
uint16_t evaluate(ios_sock* rec) {
    if (!t_loop.poller) {
        ios_watch(rec);
        return 0;
    }
    int64_t object;
    const uint16_t want = wanted(rec, &object);
    if (rec->loop_want && (rec->loop_object != object || !want)) drop_object(rec);
    bool settled = false;
    if (want) {
        if (rec->loop_want != want || rec->loop_object != object) {
            if (plat_poller_set(t_loop.poller, object, want, token(TOK_RECORD, rec->loop_slot - 1))) {
                rec->loop_want = want;
                rec->loop_object = object;
            } else {
                rec->loop_want = 0;
                log_debug("ios wait set refused %d (error %d)", static_cast<int>(object), plat_last_error());
            }
        }
        settled = rec->loop_want & (WANT_READ | WANT_SIGNAL);
    }
    const bool timed = rec->tx_budget && rec->throttle_timer >= 0;
    if (rec->loop_timed && (!timed || rec->loop_timer != rec->throttle_timer)) drop_timer(rec);
    if (timed && !rec->loop_timed &&
        plat_poller_set(t_loop.poller, rec->throttle_timer, 0, token(TOK_TIMER, rec->loop_slot - 1))) {
        rec->loop_timed = true;
        rec->loop_timer = rec->throttle_timer;
    }
    if (settled && (!timed || rec->loop_timed)) ios_unwatch(rec);
    else ios_watch(rec);
    return want;
}

// ---------------------------------------------------------------- lingering sockets

void linger_close(ios_linger* e) {
    if (t_loop.poller) plat_poller_remove(t_loop.poller, e->socket, token(TOK_LINGER, e->slot - 1));
    slot_free(e->slot);
    if (e->socket >= 0) w32_closesocket(e->socket);
    ios_txq_free(&e->txq);
    delete e;
}

void linger_start(ios_sock* rec) {
    auto* e = new (std::nothrow) ios_linger;
    if (!e) {
        w32_closesocket(rec->socket);
        ios_txq_free(&rec->txq);
        return;
    }
    *e = ios_linger{t_loop.linger, rec->txq, rec->socket, rec->type == IOS_CLOSING ? 3600 : 30, 0};
    e->slot = slot_take(e);
    if (!t_loop.poller) t_loop.poller = plat_poller_create();
    // Without a wait set it is still flushed by every tick.
    if (t_loop.poller) plat_poller_set(t_loop.poller, e->socket, WANT_WRITE, token(TOK_LINGER, e->slot - 1));
    t_loop.linger = e;
    rec->txq = nullptr;
}

// Flushes one lingering socket; true when it is done (sent, failed, or, with
// step > 0, out of time).
bool linger_flush(ios_linger* e, int step) {
    if (ios_txq_flush(&e->txq, e->socket, nullptr) != IOS_TXQ_PENDING) return true;
    if (step <= 0) return false;
    e->countdown -= step;
    return e->countdown <= 0;
}

void linger_unlink(ios_linger* e) {
    for (ios_linger** pp = &t_loop.linger; *pp; pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            return;
        }
    }
}

// Flushes every lingering socket and closes those that are done.
void linger_pass(int step) {
    ios_linger** pp = &t_loop.linger;
    while (*pp) {
        ios_linger* e = *pp;
        if (linger_flush(e, step)) {
            *pp = e->next;
            linger_close(e);
        } else {
            pp = &e->next;
        }
    }
}

// ---------------------------------------------------------------- one pass

struct ready_record {
    ios_sock* rec;
    uint64_t order;
    uint32_t index;
    uint16_t got;
};

struct pass {
    ready_record ready[BATCH];
    int nready = 0;
    bool ipc = false;
    bool ticked = false;
    bool woken = false;
};

bool prepare() {
    loop_state& L = t_loop;
    if (!L.poller && !(L.poller = plat_poller_create())) return false;
    if (!L.wake_registered) {
        plat_handle wake = ios_signal_wake_event();
        L.wake_registered = wake >= 0 && plat_poller_set(L.poller, wake, 0, token(TOK_WAKE, 0));
    }
    const plat_handle ipc = ipc_read_event();
    if (ipc != L.ipc || ipc_endpoint_serial() != L.ipc_serial) {
        if (L.ipc >= 0) plat_poller_remove(L.poller, L.ipc, token(TOK_IPC, 0));
        L.ipc = ipc >= 0 && plat_poller_set(L.poller, ipc, 0, token(TOK_IPC, 0)) ? ipc : PLAT_INVALID_HANDLE;
        L.ipc_serial = ipc_endpoint_serial();
    }
    // Backwards: evaluate only ever takes the record it looks at off the list.
    std::vector<ios_sock*>& watch = ios_watch_list();
    for (size_t i = watch.size(); i-- > 0;)
        if (i < watch.size()) evaluate(watch[i]);
    return true;
}

// Notes one event of the wait. Throttle ticks and lingering sockets are served
// here (no owner is called back); ready records are collected for dispatch,
// with what they no longer want masked out.
void take_event(pass& p, const plat_poll_event& ev) {
    const uint32_t index = static_cast<uint32_t>(ev.token);
    switch (static_cast<token_kind>(ev.token >> 32)) {
    case TOK_WAKE:
        p.woken = true;
        break;
    case TOK_IPC:
        p.ipc = true;
        break;
    case TOK_TIMER:
        if (auto* rec = static_cast<ios_sock*>(slot_owner(index))) {
            // The throttle tick runs here, on the record's own thread.
            ios_throttle_tick(rec, ev.fired);
            evaluate(rec);
            p.ticked = true;
        }
        break;
    case TOK_LINGER:
        if (auto* e = static_cast<ios_linger*>(slot_owner(index)); e && linger_flush(e, 0)) {
            linger_unlink(e);
            linger_close(e);
        }
        break;
    case TOK_RECORD:
        if (auto* rec = static_cast<ios_sock*>(slot_owner(index))) {
            uint16_t got = ev.got & evaluate(rec);
            if (got && p.nready < BATCH) p.ready[p.nready++] = ready_record{rec, rec->loop_order, index, got};
        }
        break;
    }
}

// Serves one ready record. Returns the result of its on_event (non-zero: the
// link is lost); *stop is set when the registry changed under the callbacks.
int serve(ios_sock* rec, uint16_t got, bool* stop) {
    const uint64_t gen = t_loop.generation;
    const plat_socket_t s = rec->socket;
    auto changed = [&] { return (*stop = t_loop.generation != gen) || rec->type == IOS_NONE; };
    const bool readable = got & WANT_READ;
    switch (rec->type) {
    case IOS_CONNECTING: {
        if (!(got & (WANT_WRITE | WANT_EXCEPT))) return 0;
        int err = 0, len = sizeof err;
        if (w32_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &err, &len) != 0) err = plat_last_error();
        return rec->on_event ? rec->on_event(rec, err) : 0;
    }
    case IOS_STREAM:
    case IOS_CLOSING_KEEP:
    case IOS_CLOSING: {
        const uint8_t type = rec->type;
        if (got & WANT_WRITE) {
            int r = ios_txq_flush(&rec->txq, s, rec);
            if (r != IOS_TXQ_PENDING && type == IOS_CLOSING) {
                drop_object(rec);
                w32_closesocket(s);
                ios_txq_free(&rec->txq);
                rec->socket = PLAT_INVALID_SOCKET;
                rec->type = IOS_CLOSED;
                return 0;
            }
            if (r < 0) {
                // The peer is gone: the queued bytes cannot be delivered. Drop
                // them so the write interest ends, and let the owner's read
                // meet the error (a stream) or finish its close.
                log_debug("ios flush(%d) error %d", static_cast<int>(s), plat_last_error());
                ios_txq_free(&rec->txq);
                if (type == IOS_STREAM) return rec->on_event ? rec->on_event(rec, 0) : 0;
            }
            if (r != IOS_TXQ_PENDING && rec->ios_control) {
                rec->ios_control(rec, 1);
                if (changed()) return 0;
                if (rec->throttle_cb && rec->tx_budget) rec->throttle_cb(rec);
                if (changed()) return 0;
            }
        }
        if (type == IOS_STREAM && rec->type == IOS_STREAM && readable) {
            if (paused(rec) || class_blocked(rec)) return 0;
            return rec->on_event ? rec->on_event(rec, 0) : 0;
        }
        return 0;
    }
    case IOS_READER:
    case IOS_MAILBOX:
        if (!(got & ((rec->flags & IOS_MAILBOX_REC) ? WANT_SIGNAL : WANT_READ))) return 0;
        return rec->on_event ? rec->on_event(rec, 0) : 0;
    case IOS_PAUSABLE:
    case IOS_YIELDING:
        if (!readable || paused(rec) || class_blocked(rec)) return 0;
        return rec->on_event ? rec->on_event(rec, 0) : 0;
    default:
        return 0;
    }
}

// Serves the ready records in registry order until the registry changes.
int dispatch(pass& p) {
    std::sort(p.ready, p.ready + p.nready,
              [](const ready_record& a, const ready_record& b) { return a.order < b.order; });
    for (int i = 0; i < p.nready; i++) {
        ios_sock* rec = p.ready[i].rec;
        // Still the record that was ready: message handlers may have changed the registry.
        if (slot_owner(p.ready[i].index) != rec || rec->loop_order != p.ready[i].order) continue;
        bool stop = false;
        const uint64_t gen = t_loop.generation;
        if (serve(rec, p.ready[i].got, &stop) != 0) {
            if (core_hooks.link_lost && core_hooks.link_lost()) log_debug("ks connection lost");
            return -1;
        }
        // A callback that unregistered records may have freed this one.
        if (stop || t_loop.generation != gen) break;
        if (rec->type != IOS_NONE) evaluate(rec);
    }
    return 0;
}

// Dispatch order: records kept in front first, then the others; newer before
// older within each group, as they stand in the registry.
uint64_t order_key(const ios_sock* rec, uint64_t sequence) {
    constexpr uint64_t back = uint64_t{1} << 63;
    return ((rec->flags & IOS_KEEP_FRONT) ? 0 : back) | (back - 1 - sequence);
}

} // namespace

// ---------------------------------------------------------------- records

void ios_init(ios_sock* rec, ios_event_fn on_event, ios_control_fn control, ios_tick_fn on_tick) {
    uint32_t flags = rec->flags & ~0x0fu;
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    rec->flags = flags;
    rec->socket = PLAT_INVALID_SOCKET;
    rec->mailbox_event = PLAT_INVALID_HANDLE;
    rec->throttle_timer = PLAT_INVALID_HANDLE;
    rec->on_event = on_event;
    rec->ios_control = control;
    rec->on_tick = on_tick;
    if (flags & IOS_MAILBOX_REC) ios_mailbox_open(rec);
}

void ios_register(ios_sock* rec, plat_socket_t s, uint8_t type) {
    loop_state& L = t_loop;
    if (rec->type != IOS_NONE) {
        log_at_level(2, "socket %d already registered", static_cast<int>(rec->socket));
        return;
    }
    rec->socket = s;
    rec->type = type;
    ios_sock* head = L.head;
    if (!head || (rec->flags & IOS_KEEP_FRONT) || !(head->flags & IOS_KEEP_FRONT)) {
        rec->prev = nullptr;
        rec->next = head;
        if (head) head->prev = rec;
        L.head = rec;
    } else {
        // Behind the front group: in front of the first record without the flag.
        ios_sock* p = head;
        while (p->next && (p->next->flags & IOS_KEEP_FRONT)) p = p->next;
        rec->next = p->next;
        rec->prev = p;
        if (p->next) p->next->prev = rec;
        p->next = rec;
    }
    rec->loop_order = order_key(rec, L.registrations++);
    rec->loop_want = 0;
    rec->loop_timed = false;
    rec->loop_watch = 0;
    rec->loop_slot = slot_take(rec);
    L.generation++;
    // Looked at before the next wait: the owner may still be setting it up.
    ios_watch(rec);
}

void ios_unregister(ios_sock* rec) {
    loop_state& L = t_loop;
    if (rec->type == IOS_NONE) return;
    if (L.poller && rec->loop_slot) {
        drop_object(rec);
        drop_timer(rec);
    }
    ios_set_tx_throttle(rec, 0, nullptr);
    if (rec->throttle_timer >= 0) {
        plat_handle_close(rec->throttle_timer);
        rec->throttle_timer = PLAT_INVALID_HANDLE;
    }
    ios_unwatch(rec);
    slot_free(rec->loop_slot);
    rec->loop_slot = 0;
    if (rec->prev) rec->prev->next = rec->next;
    else if (L.head == rec) L.head = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->next = rec->prev = nullptr;
    L.generation++;
    if (rec->flags & IOS_MAILBOX_REC) {
        ios_mailbox_close(rec);
    } else if (rec->socket >= 0) {
        if (rec->txq) linger_start(rec);
        else w32_closesocket(rec->socket);
    }
    ios_txq_free(&rec->txq);
    rec->socket = PLAT_INVALID_SOCKET;
    rec->flags &= ~IOS_PAUSED;
    rec->owner = 0;
    rec->class_bits = 0;
    rec->blocking_classes = 0;
    rec->type = IOS_NONE;
}

// ---------------------------------------------------------------- the loop

namespace {
thread_local int t_wait_error = 0;

int wait_failed() {
    t_wait_error = plat_last_error();
    if (!t_wait_error) t_wait_error = -1;
    log_error("Wait failed (error 0x%x)", static_cast<unsigned>(t_wait_error));
    return 0;
}
} // namespace

int ios_wait_error() { return t_wait_error; }

int ios_poll(int64_t timeout_us, uint32_t* signals) {
    t_wait_error = 0;
    if (!prepare()) return wait_failed();
    if (signals && (*signals = ios_signal_word())) return 1;
    const int64_t timeout_ms = timeout_us < 0 ? 0 : timeout_us / 1000;
    const uint64_t deadline = plat_tick_ms() + static_cast<uint64_t>(timeout_ms);
    pass p;
    for (;;) {
        // A pending signal ends the pass before it waits.
        if (ios_signal_pending(0)) return 0;
        const uint64_t now = plat_tick_ms();
        plat_poll_event events[BATCH];
        int n = plat_poller_wait(t_loop.poller, events, BATCH, now >= deadline ? 0 : static_cast<int64_t>(deadline - now));
        if (n < 0) return wait_failed();
        // Timers first, so that a budget they renew counts for the sockets.
        for (int i = 0; i < n; i++)
            if (events[i].token >> 32 != TOK_RECORD) take_event(p, events[i]);
        for (int i = 0; i < n; i++)
            if (events[i].token >> 32 == TOK_RECORD) take_event(p, events[i]);
        if (signals && (*signals = ios_signal_word())) return 1;
        if (p.nready > 0 || p.ipc) break;
        // Only readiness that no longer counts: wait on for the time left.
        if (n == 0 || p.ticked || (p.woken && ios_signal_pending(0)) || plat_tick_ms() >= deadline) return 0;
    }
    if (p.ipc) {
        ios_drain_ipc();
        if (p.nready == 0) return 0;
    }
    return dispatch(p);
}

void ios_tick() {
    ios_sock* rec = t_loop.head;
    while (rec) {
        ios_sock* next = rec->next;
        uint64_t gen = t_loop.generation;
        if (rec->on_tick) rec->on_tick(rec);
        if (t_loop.generation != gen) break;
        rec = next;
    }
    linger_pass(10);
}

void ios_close_all() {
    t_loop.blocked = 0;
    while (t_loop.head) {
        ios_sock* rec = t_loop.head;
        ios_txq_free(&rec->txq);
        ios_unregister(rec);
    }
    while (t_loop.linger) {
        ios_linger* e = t_loop.linger;
        t_loop.linger = e->next;
        linger_close(e);
    }
}

void ios_shutdown(int passes) {
    while (t_loop.head) ios_unregister(t_loop.head);
    for (;;) {
        linger_pass(1);
        if (!t_loop.linger) return;
        if (passes < 2) {
            ios_close_all();
            return;
        }
        plat_sleep_ms(1000);
        passes--;
    }
}

void ios_drain_ipc() {
    unsigned char buf[IPC_MAX_PAYLOAD];
    // Bounded, so that a flood of posts cannot hold the loop here for ever;
    // what is left keeps the endpoint signalled for the next pass.
    for (int i = 0; i < 1024 && ipc_read_event() >= 0; i++) {
        int n = ipc_recv(0xff, buf, IPC_MAX_PAYLOAD, -1);
        if (n == -2) break;
        if (n < 0) continue;
        ipc_dispatch(buf, static_cast<size_t>(n));
    }
}

void ios_set_server_link(ios_sock* link) { t_loop.link = link; }
uint32_t ios_blocked_classes() { return t_loop.blocked; }
void ios_set_blocked_classes(uint32_t mask) { t_loop.blocked = mask; }
void ios_set_type(ios_sock* rec, uint8_t type) { rec->type = type; }
ios_sock* ios_registry() { return t_loop.head; }
