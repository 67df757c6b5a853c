#include "core/loop.h"

#include "core/hooks.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/loop_internal.h"
#include "core/sendq.h"
#include "core/signal_word.h"
#include "core/sockets.h"
#include "core/waitset.h"
#include "platform/clock.h"
#include "platform/errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
enum token_kind : uint64_t { TOK_RECORD = 1, TOK_TIMER = 2, TOK_LINGER = 3, TOK_EXTRA = 4, TOK_WAKE = 5 };
uint64_t token(token_kind kind, uint32_t index) { return (uint64_t{kind} << 32) | index; }

constexpr uint16_t WANT_READ = PLAT_WAIT_READ;
constexpr uint16_t WANT_WRITE = PLAT_WAIT_WRITE;
constexpr uint16_t WANT_EXCEPT = PLAT_WAIT_EXCEPT;
constexpr uint16_t WANT_SIGNAL = PLAT_WAIT_SIGNALLED;
constexpr uint64_t LINK_BACKLOG_NODES = 100;
constexpr int BATCH = IOS_MAX_READY; // events taken from one wait

struct loop_state {
    ios_sock* head = nullptr;
    ios_linger* linger = nullptr;
    uint32_t blocked = 0;    // classes whose readers wait for the server link's backlog
    uint64_t generation = 0; // bumped by register/unregister: ends a dispatch or tick walk
    uint64_t registrations = 0;
    ios_sock* link = nullptr;
    plat_poller* poller = nullptr; // the lasting set: records, lingering sockets, timers
    bool wake_registered = false;
    // What a pass's wait set adds to the lasting set (sockets and handles
    // that are not the thread's records), by token index.
    struct extra {
        int64_t object;
        uint16_t want;
        bool used;
    };
    std::vector<extra> extras;
    uint32_t ipc_serial = 0;
    plat_socket_t highest = PLAT_INVALID_SOCKET; // of the records' and lingering sockets
    bool highest_stale = false;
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

void note_socket(int64_t object);
void forget_socket(int64_t object);

void drop_object(ios_sock* rec) {
    if (!rec->loop_want) return;
    forget_socket(rec->loop_object);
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
                note_socket(object);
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
    forget_socket(e->socket);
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
    if (t_loop.poller && plat_poller_set(t_loop.poller, e->socket, WANT_WRITE, token(TOK_LINGER, e->slot - 1)))
        note_socket(e->socket);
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

// ---------------------------------------------------------------- highest socket

void note_socket(int64_t object) {
    if (!plat_is_handle(object) && object > t_loop.highest) t_loop.highest = object;
}

void forget_socket(int64_t object) {
    if (object == t_loop.highest) t_loop.highest_stale = true;
}

plat_socket_t highest_socket() {
    loop_state& L = t_loop;
    if (L.highest_stale) {
        L.highest = PLAT_INVALID_SOCKET;
        for (const ios_sock* r = L.head; r; r = r->next)
            if (r->loop_want) note_socket(r->loop_object);
        for (const ios_linger* e = L.linger; e; e = e->next) note_socket(e->socket);
        L.highest_stale = false;
    }
    return L.highest;
}

// ---------------------------------------------------------------- the pass's own sockets and handles

void extra_drop(uint32_t index) {
    loop_state::extra& x = t_loop.extras[index];
    if (!x.used) return;
    plat_poller_remove(t_loop.poller, x.object, token(TOK_EXTRA, index));
    x.used = false;
}

// What the wait set asks for the object: readiness kinds of a socket, 0 for a handle.
uint16_t extra_want(const ios_waitset* ws, int64_t object) {
    if (plat_is_handle(object)) return 0;
    static constexpr uint16_t WANT[IOS_KINDS] = {WANT_READ, WANT_WRITE, WANT_EXCEPT};
    uint16_t want = 0;
    for (int k = 0; k < IOS_KINDS; k++)
        for (int i = 0; i < ws->sets[k].count; i++)
            if (ws->sets[k].sockets[i] == object) want |= WANT[k];
    return want;
}

bool in_waitset(const ios_waitset* ws, int64_t object) {
    for (int i = 0; i < ws->nhandles; i++)
        if (ws->handles[i] == object) return true;
    return !plat_is_handle(object) && extra_want(ws, object) != 0;
}

// Puts one object of the wait set into the lasting set. A descriptor that
// already stands for one of the thread's records is waited for through it.
void extra_set(const ios_waitset* ws, int64_t object, bool endpoint_fresh) {
    loop_state& L = t_loop;
    const uint16_t want = extra_want(ws, object);
    uint32_t free_index = UINT32_MAX;
    for (uint32_t i = 0; i < L.extras.size(); i++) {
        loop_state::extra& x = L.extras[i];
        if (!x.used) {
            if (free_index == UINT32_MAX) free_index = i;
            continue;
        }
        if (x.object != object) continue;
        // A descriptor closed and made anew keeps its number but left the
        // kernel's set: only the endpoint tells us, so the others are set again.
        if (x.want == want && object == ipc_read_event() && !endpoint_fresh) return;
        if (plat_poller_set(L.poller, object, want, token(TOK_EXTRA, i))) x.want = want;
        else x.used = false;
        return;
    }
    uint64_t held = 0;
    if (plat_poller_token(L.poller, object, &held) && held >> 32 != TOK_EXTRA) return;
    if (free_index == UINT32_MAX) {
        free_index = static_cast<uint32_t>(L.extras.size());
        L.extras.push_back(loop_state::extra{object, 0, false});
    }
    if (plat_poller_set(L.poller, object, want, token(TOK_EXTRA, free_index)))
        L.extras[free_index] = loop_state::extra{object, want, true};
    else
        log_debug("ios wait set refused %d (error %d)", static_cast<int>(object), plat_last_error());
}

// Brings the lasting set's extra entries in line with the wait set.
void extras_sync(const ios_waitset* ws) {
    loop_state& L = t_loop;
    for (uint32_t i = 0; i < L.extras.size(); i++)
        if (L.extras[i].used && !in_waitset(ws, L.extras[i].object)) extra_drop(i);
    const bool endpoint_fresh = ipc_endpoint_serial() != L.ipc_serial;
    L.ipc_serial = ipc_endpoint_serial();
    for (int i = 0; i < ws->nhandles; i++) extra_set(ws, ws->handles[i], endpoint_fresh);
    for (int k = 0; k < IOS_KINDS; k++)
        for (int i = 0; i < ws->sets[k].count; i++) extra_set(ws, ws->sets[k].sockets[i], endpoint_fresh);
}

// Marks what an event of an extra entry found in the wait set; true when it counts.
bool extra_ready(ios_waitset* ws, uint32_t index, uint16_t got) {
    if (index >= t_loop.extras.size() || !t_loop.extras[index].used) return false;
    const int64_t object = t_loop.extras[index].object;
    bool counted = false;
    for (int i = 0; i < ws->nhandles; i++) {
        if (ws->handles[i] == object) {
            ws->signalled |= uint64_t{1} << i;
            counted = true;
        }
    }
    static constexpr uint16_t WANT[IOS_KINDS] = {WANT_READ, WANT_WRITE, WANT_EXCEPT};
    for (int k = 0; k < IOS_KINDS && !plat_is_handle(object); k++) {
        ios_waitset::socket_set& set = ws->sets[k];
        for (int i = 0; i < set.count; i++) {
            if (set.sockets[i] == object && (got & WANT[k])) {
                set.ready[i / 64] |= uint64_t{1} << (i % 64);
                counted = true;
            }
        }
    }
    return counted;
}

// ---------------------------------------------------------------- one pass

bool prepare() {
    loop_state& L = t_loop;
    if (!L.poller) {
        if (!(L.poller = plat_poller_create())) return false;
        // A set made anew (the first, or after ios_close_wsa_event) takes the
        // lingering sockets; the records come through the watch list.
        for (ios_linger* e = L.linger; e; e = e->next)
            plat_poller_set(L.poller, e->socket, WANT_WRITE, token(TOK_LINGER, e->slot - 1));
    }
    if (!L.wake_registered) {
        plat_handle wake = ios_signal_wake_event();
        L.wake_registered = wake >= 0 && plat_poller_set(L.poller, wake, 0, token(TOK_WAKE, 0));
    }
    // Backwards: evaluate only ever takes the record it looks at off the list.
    std::vector<ios_sock*>& watch = ios_watch_list();
    for (size_t i = watch.size(); i-- > 0;)
        if (i < watch.size()) evaluate(watch[i]);
    return true;
}

struct wait_notes {
    bool ticked = false;
    bool woken = false;
};

// Notes one event of the wait; returns 1 when it is a ready item. Throttle
// ticks run here, on the record's own thread (no owner is called back); ready
// records are collected for dispatch, with what they no longer want masked out.
int take_event(ios_waitset* ws, wait_notes& notes, const plat_poll_event& ev) {
    const uint32_t index = static_cast<uint32_t>(ev.token);
    switch (static_cast<token_kind>(ev.token >> 32)) {
    case TOK_WAKE:
        notes.woken = true;
        return 0;
    case TOK_EXTRA:
        return extra_ready(ws, index, ev.got) ? 1 : 0;
    case TOK_TIMER:
        if (auto* rec = static_cast<ios_sock*>(slot_owner(index))) {
            ios_throttle_tick(rec, ev.fired);
            evaluate(rec);
            notes.ticked = true;
        }
        return 0;
    case TOK_LINGER:
        if (auto* e = static_cast<ios_linger*>(slot_owner(index)); e && ws->nlinger < IOS_MAX_READY) {
            ws->linger[ws->nlinger++] = e;
            return 1;
        }
        return 0;
    case TOK_RECORD:
        if (auto* rec = static_cast<ios_sock*>(slot_owner(index))) {
            uint16_t got = ev.got & evaluate(rec);
            if (got && ws->nrecords < IOS_MAX_READY) {
                ws->records[ws->nrecords++] = ios_waitset::ready_record{rec, rec->loop_order, index, got};
                return 1;
            }
        }
        return 0;
    }
    return 0;
}

int interrupted() {
    errno = EINTR;
    plat_set_last_error(EINTR);
    return -1;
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

// ---------------------------------------------------------------- wait, collect, dispatch

namespace {
thread_local int t_wait_error = 0;

int wait_failed() {
    t_wait_error = plat_last_error();
    if (!t_wait_error) t_wait_error = -1;
    log_error("Wait failed (error 0x%x)", static_cast<unsigned>(t_wait_error));
    errno = EIO;
    return -1;
}

int64_t timeout_ms_of(const timeval* tv) {
    if (!tv) return -1;
    const int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    return ms < 0 ? 0 : ms;
}
} // namespace

int ios_wait_error() { return t_wait_error; }

plat_socket_t ios_collect(ios_waitset* ws) {
    if (!prepare()) return PLAT_INVALID_SOCKET;
    const plat_socket_t highest = highest_socket();
    if (highest > ws->highest) ws->highest = highest;
    return ws->highest;
}

int ios_wait(ios_waitset* ws, timeval* tv) {
    loop_state& L = t_loop;
    ws->nrecords = ws->nlinger = 0;
    ws->signalled = 0;
    for (auto& set : ws->sets)
        for (auto& bits : set.ready) bits = 0;
    if (!prepare()) return wait_failed();
    extras_sync(ws);
    const int64_t timeout_ms = timeout_ms_of(tv);
    const uint64_t deadline = plat_tick_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // A pending signal ends the wait before it sleeps.
        if (ios_signal_pending(0)) return interrupted();
        const uint64_t now = plat_tick_ms();
        const int64_t left = timeout_ms < 0 ? -1 : now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
        plat_poll_event events[BATCH];
        int n = plat_poller_wait(L.poller, events, BATCH, left);
        if (n < 0) return wait_failed();
        wait_notes notes;
        int count = 0;
        // Timers first, so that a budget they renew counts for the sockets.
        for (int i = 0; i < n; i++)
            if (events[i].token >> 32 == TOK_TIMER) take_event(ws, notes, events[i]);
        for (int i = 0; i < n; i++)
            if (events[i].token >> 32 != TOK_TIMER) count += take_event(ws, notes, events[i]);
        trace_nop(IOS_TRACE_LEVEL, ws, "ios wait: %d events, %d ready", nullptr);
        if (ios_trace()) log_debug("ios wait: %d events, %d ready", n, count);
        if (count > 0) return count;
        // A tick ran in the wait (an I/O completion), or a signal woke it.
        if (notes.ticked || (notes.woken && ios_signal_pending(0))) return interrupted();
        if (n == 0 || (timeout_ms >= 0 && plat_tick_ms() >= deadline)) return 0;
        // Only readiness that no longer counts: wait on for the time left.
    }
}

void ios_close_wsa_event() {
    loop_state& L = t_loop;
    if (!L.poller) return;
    plat_poller_destroy(L.poller);
    L.poller = nullptr;
    L.wake_registered = false;
    L.extras.clear();
    for (ios_sock* r = L.head; r; r = r->next) {
        r->loop_want = 0;
        r->loop_timed = false;
        ios_watch(r);
    }
}

int ios_dispatch(int* ready, ios_waitset* ws) {
    loop_state& L = t_loop;
    // Lingering sockets first: each writable one is flushed without a limit.
    for (int i = 0; i < ws->nlinger && *ready > 0; i++) {
        auto* e = static_cast<ios_linger*>(ws->linger[i]);
        bool live = false;
        for (const ios_linger* l = L.linger; l && !live; l = l->next) live = l == e;
        if (!live) continue;
        --*ready;
        if (linger_flush(e, 0)) {
            linger_unlink(e);
            linger_close(e);
        }
    }
    ws->nlinger = 0;
    std::sort(ws->records, ws->records + ws->nrecords,
              [](const ios_waitset::ready_record& a, const ios_waitset::ready_record& b) { return a.order < b.order; });
    int result = 0;
    for (int i = 0; i < ws->nrecords && *ready > 0; i++) {
        ios_sock* rec = ws->records[i].rec;
        // Still the record that was ready: message handlers may have changed the registry.
        if (slot_owner(ws->records[i].index) != rec || rec->loop_order != ws->records[i].order) continue;
        --*ready;
        bool stop = false;
        const uint64_t gen = L.generation;
        if (serve(rec, ws->records[i].got, &stop) != 0) {
            if (core_hooks.link_lost && core_hooks.link_lost()) log_debug("ks connection lost");
            result = -1;
            break;
        }
        // A callback that unregistered records may have freed this one.
        if (stop || L.generation != gen) break;
        if (rec->type != IOS_NONE) evaluate(rec);
    }
    ws->nrecords = 0;
    return result;
}

int ios_poll(int64_t timeout_us, uint32_t* signals) {
    t_wait_error = 0;
    ios_waitset ws;
    ios_waitset_clear(&ws);
    if (ipc_read_event() >= 0) ios_waitset_add_ipc(&ws);
    ios_collect(&ws);
    if (signals && (*signals = ios_signal_word())) return 1;
    if (timeout_us < 0) timeout_us = 0;
    timeval tv{static_cast<time_t>(timeout_us / 1000000), static_cast<suseconds_t>(timeout_us % 1000000)};
    int ready = ios_wait(&ws, &tv);
    if (signals && (*signals = ios_signal_word())) return 1;
    if (ready <= 0) return 0;
    if (ios_waitset_ipc_ready(&ws)) {
        ios_drain_ipc();
        if (--ready == 0) return 0;
    }
    return ios_dispatch(&ready, &ws);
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
ios_sock* ios_server_link() { return t_loop.link; }
uint32_t ios_blocked_classes() { return t_loop.blocked; }
void ios_set_blocked_classes(uint32_t mask) { t_loop.blocked = mask; }
void ios_set_type(ios_sock* rec, uint8_t type) { rec->type = type; }
ios_sock* ios_registry() { return t_loop.head; }
